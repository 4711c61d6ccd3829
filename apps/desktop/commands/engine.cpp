/*
 * Carries the page's calls to the transport and engine, and writes their state as JSON. A handler
 * in add_engine_commands reads its arguments first, so a malformed call is answered with its error
 * and no step is queued. Most handlers then queue a step through in_turn, whose body calls one of
 * the small functions above it and answers through reply. engine_dispatch uses the lane's own
 * dispatch instead, and engine_snapshot does not use the lane. The snapshot is gathered into a
 * plain struct before it is written, so the write functions touch no live state.
 */
#include "desktop/commands/engine.hpp"

#include <variant>

#include "desktop/state.hpp"

namespace kiv_desktop {
namespace {

using kiv_shared::TrackRole;

}  // namespace

EngineSnapshot engine_snapshot(AppState& state) {
  const auto& transport = *state.engine->transport();
  // Copied once, so the fields taken from snap belong to one moment. The track_enabled calls below
  // are separate and may see a later one.
  const kiv_core::TransportSnapshot snap = transport.snapshot();
  EngineSnapshot out;
  out.context = snap.context;
  out.setlist = snap.setlist;
  out.song = snap.song;
  out.index = snap.index;
  out.length = snap.length;
  out.position = snap.position;
  out.duration = snap.duration;
  out.sample_rate = snap.sample_rate;
  out.volume = snap.volume;
  out.track_volumes = snap.track_volumes;
  out.idle = snap.idle;
  // One status call supplies both outputs and routing, because write_engine_snapshot looks up each
  // routing note's mix among these outputs.
  const auto audio = state.audio_engine->status();
  out.underruns = audio.underruns;
  out.outside_levels = audio.outside;
  out.outputs = audio.outputs;
  out.routing = audio.routing;
  // There is no default: a value without a case would leave sound_server at the struct's initial
  // "connected", so a new enumerator needs its own line here.
  switch (state.playback->sound_server()) {
    case kiv_playback::PlaybackService::SoundServer::Connected: out.sound_server = "connected"; break;
    case kiv_playback::PlaybackService::SoundServer::Reconnecting: out.sound_server = "reconnecting"; break;
    case kiv_playback::PlaybackService::SoundServer::Back: out.sound_server = "back"; break;
    case kiv_playback::PlaybackService::SoundServer::Answers: out.sound_server = "answers"; break;
  }
  out.click = transport.track_enabled(TrackRole::Click);
  out.guide = transport.track_enabled(TrackRole::Guide);
  out.show_mode = state.engine->show_mode();
  out.next_song = state.playback->next_in_queue();
  out.features = state.engine->features();
  // The sound server as the musician knows it, never the engine's own name.
  out.audio_backend = state.audio_backend->host_name();
  out.midi_backend = state.midi_backend->name();
  // Worked out from the snap already held, so it agrees with the context, index and idle state in
  // the same answer.
  out.idle_press = snap.idle_state().press(snap.context, snap.index);
  return out;
}

std::expected<void, std::string> transport_seek(AppState& state, kiv_shared::Frames position) {
  auto done = state.playback->seek(position);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

std::expected<void, std::string> transport_play_from(AppState& state, kiv_shared::SongId song,
                                                     kiv_shared::Frames position, std::uint64_t taken) {
  // taken must be the lane's reading, not one made here: a halt that came after the lane took the
  // step would already be part of a fresh reading.
  auto done = state.playback->play_from(song, position, taken);
  if (done) return {};
  // The one refusal given other words, which speak of the marker the musician pressed; any other
  // error falls through to its own text.
  if (std::holds_alternative<kiv_core::TransportError::SongNotInSetlist>(done.error().kind))
    return std::unexpected(std::string("that marker belongs to a song that is no longer selected"));
  return std::unexpected(done.error().text());
}

std::expected<void, std::string> set_mode(AppState& state, bool show) {
  auto done = state.engine->set_mode(show);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

// Has no error to return, unlike its neighbours: the caller gets the state the engine answers
// with, which need not be read off from up.
kiv_shared::IdleLoop idle_loop_set(AppState& state, bool up) {
  return state.engine->set_idle(up);
}

void in_turn(AppState& state, std::string name, Reply reply,
             std::function<Answer(std::uint64_t taken)> body) {
  // Both callbacks hold their own copy of reply, so the call can be answered from either end: with
  // what body returns, or with the refusal's text as an error.
  state.lane->submit(kiv_playback::CommandLane::Step{
      std::move(name), [reply, body = std::move(body)](std::uint64_t taken) { reply(body(taken)); },
      [reply](const kiv_core::CommandRefusal& refusal) { reply(std::unexpected(refusal.text())); }});
}

void after_edit(AppState& state, std::string name, Reply reply, Answer answer, std::function<void()> follow) {
  // The refusal slot that in_turn fills stays empty here: the edit is already made, and its answer
  // does not depend on follow.
  state.lane->submit(kiv_playback::CommandLane::Step{
      std::move(name),
      [reply, answer = std::move(answer), follow = std::move(follow)](std::uint64_t) {
        // Must come before the reply, or the page could ask for a snapshot that the edit has not
        // reached yet.
        follow();
        reply(answer);
      },
      {}});
}

void write_outcome(json::Writer& w, const kiv_core::CommandOutcome& outcome) {
  w.begin_object();
  w.key("accepted").boolean(outcome.accepted);
  // The reason is optional even in a refusal; a missing one is written as an empty string, so the
  // key is there whenever accepted is false.
  if (!outcome.accepted) w.key("reason").string(outcome.reason.value_or(std::string()));
  w.end_object();
}

void write_feature_status(json::Writer& w, const kiv_core::FeatureStatus& status) {
  w.begin_object();
  w.key("state").string(status.state());
  if (const auto* unavailable = std::get_if<kiv_core::FeatureStatus::Unavailable>(&status.kind))
    w.key("reason").string(unavailable->reason);
  w.end_object();
}

void write_features(json::Writer& w, const kiv_core::FeatureRegistry& features) {
  w.begin_object();
  features.for_each([&w](kiv_core::Feature feature, const kiv_core::FeatureStatus& status) {
    w.key(kiv_core::feature_key(feature));
    write_feature_status(w, status);
  });
  w.end_object();
}

void write_engine_snapshot(json::Writer& w, const EngineSnapshot& s) {
  w.begin_object();
  w.key("context").string(kiv_shared::transport_context_text(s.context));
  w.key("showMode").boolean(s.show_mode);
  // The same flag as showMode, in words; both come from s.show_mode and cannot disagree.
  w.key("mode").string(s.show_mode ? "show" : "backstage");
  w.key("setlist").optional(s.setlist);
  w.key("song").optional(s.song);
  w.key("nextSong").optional(s.next_song);
  w.key("index").optional(s.index);
  w.key("length").unsigned_integer(s.length);
  // Position and duration go out as frame counts with the rate beside them: 96000 at a sampleRate
  // of 48000 is 2 seconds.
  w.key("position").unsigned_integer(s.position.value);
  w.key("duration").unsigned_integer(s.duration.value);
  w.key("sampleRate").unsigned_integer(s.sample_rate);
  w.key("tracks").begin_object();
  // A constant, because the snapshot holds no flag for it: engine_snapshot asks the transport only
  // about Click and Guide.
  w.key("backing").boolean(true);
  w.key("click").boolean(s.click);
  w.key("guide").boolean(s.guide);
  w.end_object();
  // Only opens the member; write_features supplies the object that is its value, so nothing may be
  // written in between.
  w.key("features");
  write_features(w, s.features);
  w.key("audioBackend").string(s.audio_backend);
  w.key("midiBackend").string(s.midi_backend);
  w.key("underruns").unsigned_integer(s.underruns);
  w.key("volume").f32(s.volume);
  w.key("trackVolumes").begin_object();
  // Keys follow the map's order of roles, and a role that is not in the map gets no key.
  for (const auto& [role, level] : s.track_volumes) w.key(kiv_shared::track_role_key(role)).f32(level);
  w.end_object();
  w.key("idle").string(kiv_shared::idle_loop_key(s.idle));
  w.key("idlePress").string(kiv_shared::idle_loop_key(s.idle_press));
  w.key("soundServer").string(s.sound_server);
  w.key("outsideLevels").begin_array();
  for (const auto& level : s.outside_levels) {
    w.begin_object();
    w.key("output").string(level.output);
    w.key("muted").boolean(level.muted);
    w.key("volume").f32(level.volume);
    w.end_object();
  }
  w.end_array();
  w.key("outputs").begin_array();
  for (const auto& output : s.outputs) {
    w.begin_object();
    w.key("output").string(output.label);
    w.key("device").string(output.device.value);
    w.key("deviceName").string(output.device_name);
    w.key("sounding").boolean(output.sounding);
    w.end_object();
  }
  w.end_array();
  // Each mix the loaded song does not play as configured: why, and where it plays instead (the
  // interface's name), or null where it is not heard at all.
  w.key("routing").begin_array();
  for (const auto& note : s.routing) {
    w.begin_object();
    w.key("mix").string(kiv_shared::mix_key(note.mix));
    w.key("problem").string(note.text);
    // Searches the outputs of this same answer, so a name given here also stands under outputs as
    // a deviceName.
    const auto* playing = kiv_core::output_carrying(s.outputs, note.mix);
    w.key("playingOn").optional(playing ? std::optional<std::string>(playing->device_name) : std::nullopt);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Five of the six entries are ordered and answer through reply; engine_snapshot alone is Sync and
// returns its answer. The list after each name repeats the arguments its handler asks for, so the
// two change together.
void add_engine_commands(CommandTable& table) {
  table.push_back(ordered_command("engine_dispatch", {"command"}, [](const CommandContext& c, Reply reply) {
    auto command = c.args.required("command", read_command_arg);
    if (!command) return reply(std::unexpected(command.error()));
    // Handed over as a command rather than wrapped by in_turn, so that the lane can tell one that
    // is carried out at once, such as Stop, from one that waits its turn.
    c.state->lane->dispatch(std::move(*command), kiv_core::CommandSource::ui(),
                            [reply](kiv_core::DispatchResult result) {
                              reply(answer_json(kiv_core::CommandOutcome::from(result), write_outcome));
                            });
  }));
  table.push_back({"engine_snapshot", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
                     return answer_json(engine_snapshot(*c.state), write_engine_snapshot);
                   }});
  table.push_back(ordered_command("transport_seek", {"position"}, [](const CommandContext& c, Reply reply) {
    auto position = c.args.required("position", read_frames);
    if (!position) return reply(std::unexpected(position.error()));
    // The state pointer and the position are captured by copy, because c is a reference that may
    // be gone when the lane reaches the step.
    in_turn(*c.state, "Moving the play head", reply, [state = c.state, position = *position](std::uint64_t) {
      return answer_done(transport_seek(*state, position));
    });
  }));
  table.push_back(
      ordered_command("transport_play_from", {"song", "position"}, [](const CommandContext& c, Reply reply) {
        auto song = c.args.required("song", read_id<kiv_shared::SongTag>);
        if (!song) return reply(std::unexpected(song.error()));
        // Read after the song, so a call that lacks both is answered with the song's error.
        auto position = c.args.required("position", read_frames);
        if (!position) return reply(std::unexpected(position.error()));
        in_turn(*c.state, "Playing from the marker", reply,
                [state = c.state, song = *song, position = *position](std::uint64_t taken) {
                  return answer_done(transport_play_from(*state, song, position, taken));
                });
      }));
  table.push_back(ordered_command("set_mode", {"mode"}, [](const CommandContext& c, Reply reply) {
    auto show = c.args.required("mode", read_mode);
    if (!show) return reply(std::unexpected(show.error()));
    // The name is what a cancelled call is told, as in "EnterShowMode was cancelled by Stop".
    in_turn(*c.state, *show ? "EnterShowMode" : "ExitShowMode", reply,
            [state = c.state, show = *show](std::uint64_t) { return answer_done(set_mode(*state, show)); });
  }));
  table.push_back(ordered_command("idle_loop_set", {"up"}, [](const CommandContext& c, Reply reply) {
    auto up = c.args.required("up", read_flag);
    if (!up) return reply(std::unexpected(up.error()));
    in_turn(*c.state, *up ? "Putting the idle loop up" : "Taking the idle loop down", reply,
            [state = c.state, up = *up](std::uint64_t) -> Answer {
              json::Writer w;
              // The change happens inside this argument: idle_loop_set runs first, and the key of
              // the state it returns is the whole answer, a bare JSON string.
              w.string(kiv_shared::idle_loop_key(idle_loop_set(*state, up)));
              return w.take();
            });
  }));
}

}  // namespace kiv_desktop
