// The show edits of the project service: idle media, the idle sound's level, the output routing
// and the panic confirmation. Each saves show.json; the routing edits then tell the front end which
// roles' outputs may have changed. Reopening the song on new outputs is the outputs commands' job.
#include <algorithm>
#include <initializer_list>

#include "core/project_service_edit.hpp"

namespace kiv_core {
namespace {

using kiv_shared::TrackRole;

// The change of the show: change it (a rule may refuse, with nothing changed), then save show.json.
template <class Change>
auto on_show(Change change) {
  using Result = std::invoke_result_t<Change&, Show&>;
  using Answer = typename Result::value_type;
  // Gives `edit` a callable that owns `change`. It is `mutable` because `change` is called as a
  // non-const object, which lets a change move its captured values into the show.
  return [change =
              std::move(change)](OpenProject& open) mutable -> std::expected<Applied<Answer>, ProjectError> {
    Result changed = change(open.project.show);
    // A refusal leaves before the save, so show.json is not written for it.
    if (!changed) return std::unexpected(std::move(changed.error()));
    return Applied<Answer>{std::move(*changed), open.save({LibraryDocument::show()})};
  };
}

// Wraps a plain value as a success with the error type that `on_show` passes on, so a change that
// cannot refuse still has the `value_type` read there.
template <class T>
std::expected<T, ProjectError> ok(T value) {
  return value;
}

}  // namespace

// Published after the save's announcements, whether or not the save worked: the routing in memory
// changed either way.
void ProjectService::announce_outputs(std::initializer_list<TrackRole> roles) {
  for (const auto role : roles) events_.publish(kiv_events::OutputChanged{role});
}

// Answers the asset that was set before, or none if there was none; passing none clears the idle
// audio.
std::expected<std::optional<AudioAsset>, ProjectError> ProjectService::set_idle_audio(
    std::optional<AudioAsset> audio) {
  return edit("change the idle audio",
              on_show([&](Show& show) { return ok(std::exchange(show.idle_audio, std::move(audio))); }));
}

std::expected<std::optional<VideoAsset>, ProjectError> ProjectService::set_idle_video(
    std::optional<VideoAsset> video) {
  // The exchange puts the new video in and hands back the old one in a single step, as for the
  // idle audio.
  return edit("change the idle video",
              on_show([&](Show& show) { return ok(std::exchange(show.idle_video, std::move(video))); }));
}

std::expected<void, ProjectError> ProjectService::set_idle_sound_level(std::uint8_t level) {
  return drop_answer(edit("change the idle sound's level", on_show([&](Show& show) {
                            // Caps the level at 100: 130 is stored as 100, and 40 stays 40. The
                            // type is spelled out because the literal is an `int`, and `std::min`
                            // needs both arguments alike.
                            show.idle_audio_level = std::min<std::uint8_t>(level, 100);
                            return ok(Done{});
                          })));
}

std::expected<void, ProjectError> ProjectService::set_mix_output(kiv_shared::Mix mix,
                                                                 kiv_shared::OutputTarget target) {
  // The return type is written out because the two returns, an error and a `Done`, have different
  // types.
  auto done = drop_answer(edit("route mix", on_show([&](Show& show) -> std::expected<Done, ProjectError> {
                                 if (auto set = show.mixes.set_output(mix, std::move(target)); !set) {
                                   return std::unexpected(ProjectError{ProjectError::Mix{set.error()}});
                                 }
                                 return Done{};
                               })));
  // A refused route announces nothing. All three roles are named, since which of them the mix
  // carries is not worked out here.
  if (done) announce_outputs({TrackRole::Backing, TrackRole::Click, TrackRole::Guide});
  return done;
}

// Unlike setting an output, clearing has no refusal of its own, so the change answers `Done`
// whatever the mix held.
std::expected<void, ProjectError> ProjectService::clear_mix_output(kiv_shared::Mix mix) {
  auto done = drop_answer(edit("clear mix", on_show([&](Show& show) {
                                 show.mixes.clear_output(mix);
                                 return ok(Done{});
                               })));
  if (done) announce_outputs({TrackRole::Backing, TrackRole::Click, TrackRole::Guide});
  return done;
}

std::expected<void, ProjectError> ProjectService::use_stage_layout(const kiv_shared::AudioDeviceId& device) {
  auto done = drop_answer(edit("route the stage layout", on_show([&](Show& show) {
                                 // The layout is laid out on the given device by the mixes
                                 // themselves; as it may touch several mixes, all three roles are
                                 // announced below.
                                 show.mixes.default_layout(device);
                                 return ok(Done{});
                               })));
  if (done) announce_outputs({TrackRole::Backing, TrackRole::Click, TrackRole::Guide});
  return done;
}

// Switches whether one role is heard in the monitor mix, and announces that role alone, as the
// other two switches stay as they were.
std::expected<void, ProjectError> ProjectService::set_monitor_include(TrackRole role, bool include) {
  auto done = drop_answer(edit("switch monitor source", on_show([&](Show& show) {
                                 // The conditional picks the field itself, not its value, so the
                                 // assignment writes into the show. A role that is neither backing
                                 // nor click falls to the guide switch.
                                 auto& mixes = show.mixes;
                                 (role == TrackRole::Backing ? mixes.monitor_backing
                                  : role == TrackRole::Click ? mixes.monitor_click
                                                             : mixes.monitor_guide) = include;
                                 return ok(Done{});
                               })));
  if (done) announce_outputs({role});
  return done;
}

// Saves show.json like the routing edits but announces no outputs, as no route changes.
std::expected<void, ProjectError> ProjectService::set_confirm_panic(bool confirm) {
  return drop_answer(edit("change the panic confirmation", on_show([&](Show& show) {
                            show.confirm_panic = confirm;
                            return ok(Done{});
                          })));
}

}  // namespace kiv_core
