/*
 * Turns show.json into a Show and back. Reading starts at a path, goes through
 * kiv_shared::read_document to read_show_body, and from there into the small readers of the
 * anonymous namespace for nested values. Writing runs through one json::Writer, where the order of
 * the calls is the order of the keys in the text. The two directions depend on each other: a key
 * the writer leaves out must have a reader default that restores the same value.
 */
#include "project/show_document.hpp"

#include "project/media_records.hpp"

namespace kiv_project {

using kiv_core::Show;
using kiv_shared::MixSettings;
using kiv_shared::OutputTarget;

namespace {

std::expected<OutputTarget, json::Error> read_output_target(const json::Value& v) {
  OutputTarget t;
  auto r = json::read_record(v, "OutputTarget",
                             {json::field("device", t.device.value), json::field("channels", t.channels)});
  if (!r) return std::unexpected(r.error());
  return t;
}

std::expected<MixSettings, json::Error> read_mix_settings(const json::Value& v) {
  MixSettings m;
  // The defaults differ: an empty mixes object gives no pa, no monitors, backing off, and click
  // and guide on.
  auto r = json::read_record(v, "MixSettings",
                             {json::optional_field("pa", m.pa, read_output_target),
                              json::optional_field("monitors", m.monitors, read_output_target),
                              json::defaulted_field("monitorBacking", m.monitor_backing, false),
                              json::defaulted_field("monitorClick", m.monitor_click, true),
                              json::defaulted_field("monitorGuide", m.monitor_guide, true)});
  if (!r) return std::unexpected(r.error());
  return m;
}

void write_output_target(json::Writer& w, std::string_view key, const std::optional<OutputTarget>& target) {
  // The key comes before the test because both branches supply its one value. A missing target is
  // an explicit null, so "pa" and "monitors" stand in every written mixes object.
  w.key(key);
  if (!target) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("device").string(target->device.value);
  w.key("channels").begin_array();
  for (auto c : target->channels) w.unsigned_integer(c);
  w.end_array();
  w.end_object();
}

void write_id_list(json::Writer& w, std::string_view key, const std::vector<kiv_shared::SetlistId>& ids) {
  w.key(key).begin_array();
  for (const auto& id : ids) w.id(id);
  w.end_array();
}

}  // namespace

std::expected<Show, json::Error> read_show_body(const json::Object& members) {
  Show s;
  // A missing "mixes" takes MixSettings{} with that type's own member defaults, while an empty
  // object takes the defaults listed in read_mix_settings. Change both together, or the two
  // spellings stop meaning the same.
  auto r = json::read_members(
      members, {json::field("id", s.id), json::field("name", s.name),
                json::defaulted_field("notes", s.notes, std::string()),
                json::defaulted_field("setlistOrder", s.setlist_order, std::vector<kiv_shared::SetlistId>{}),
                json::defaulted_field("practiceSetlistOrder", s.practice_setlist_order,
                                      std::vector<kiv_shared::SetlistId>{}),
                json::defaulted_field("mixes", s.mixes, MixSettings{}, read_mix_settings),
                json::defaulted_field("confirmPanic", s.confirm_panic, false),
                json::optional_field("idleVideo", s.idle_video, read_video_asset),
                json::optional_field("idleAudio", s.idle_audio, read_audio_asset),
                json::defaulted_field("idleAudioLevel", s.idle_audio_level, std::uint8_t{100})});
  if (!r) return std::unexpected(r.error());
  return s;
}

std::expected<Show, kiv_shared::ProjectFileError> read_show_document(const std::filesystem::path& path) {
  return kiv_shared::read_document(path, read_show_body);
}

std::string write_show_document(const Show& show) {
  return kiv_shared::render_document([&](json::Writer& w) {
    w.key("id").id(show.id);
    w.key("name").string(show.name);
    if (!show.notes.empty()) w.key("notes").string(show.notes);
    write_id_list(w, "setlistOrder", show.setlist_order);
    write_id_list(w, "practiceSetlistOrder", show.practice_setlist_order);
    w.key("mixes").begin_object();
    write_output_target(w, "pa", show.mixes.pa);
    write_output_target(w, "monitors", show.mixes.monitors);
    w.key("monitorBacking").boolean(show.mixes.monitor_backing);
    w.key("monitorClick").boolean(show.mixes.monitor_click);
    w.key("monitorGuide").boolean(show.mixes.monitor_guide);
    w.end_object();
    w.key("confirmPanic").boolean(show.confirm_panic);
    if (show.idle_video) {
      w.key("idleVideo");
      write_video_asset(w, *show.idle_video);
    }
    if (show.idle_audio) {
      w.key("idleAudio");
      write_audio_asset(w, *show.idle_audio);
    }
    // This number must equal the default in read_show_body. A level of 100 is left out and read
    // back as 100, while 0 or 80 is written; with two different numbers a level left out here
    // would change at the next load.
    if (show.idle_audio_level != 100) w.key("idleAudioLevel").unsigned_integer(show.idle_audio_level);
  });
}

}  // namespace kiv_project
