#include "desktop/commands/application.hpp"

#include "audio/outputs.hpp"
#include "desktop/state.hpp"

namespace kiv_desktop {

std::vector<kiv_core::AudioDeviceInfo> audio_devices(const AppState& state) {
  auto listed = state.audio_backend->known_output_devices();
  if (!listed) return {};
  return std::move(*listed);
}

std::vector<kiv_controllers::MidiPortInfo> midi_ports(const AppState& state) {
  auto listed = state.midi_backend->ports();
  if (!listed) return {};
  return std::move(*listed);
}

void write_audio_devices(json::Writer& w, const std::vector<kiv_core::AudioDeviceInfo>& devices) {
  w.begin_array();
  for (const auto& d : devices) kiv_audio::write_json(w, d);
  w.end_array();
}

void write_midi_ports(json::Writer& w, const std::vector<kiv_controllers::MidiPortInfo>& ports) {
  w.begin_array();
  for (const auto& p : ports) {
    w.begin_object();
    w.key("id").string(p.id);
    w.key("name").string(p.name);
    w.end_object();
  }
  w.end_array();
}

void write_app_info(json::Writer& w, const AppInfo& info) {
  w.begin_object();
  w.key("version").string(info.version);
  w.key("shellVersion").string(info.shell_version);
  w.end_object();
}

void write_unsaved_changes(json::Writer& w, const std::vector<kiv_core::UnsavedDocument>& unsaved) {
  w.begin_array();
  for (const auto& u : unsaved) {
    w.begin_object();
    w.key("name").string(u.name);
    w.key("reason").string(u.reason);
    w.end_object();
  }
  w.end_array();
}

void add_application_commands(CommandTable& table) {
  // The interfaces the sound server last told of: answered at once, whatever the server does.
  table.push_back({"audio_devices", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
                     return answer_json(audio_devices(*c.state), write_audio_devices);
                   }});
  // Waits on another process (within its bound): never on the UI thread.
  table.push_back({"midi_ports", CommandMode::Async, true, {}, [](const CommandContext& c) -> Answer {
                     return answer_json(midi_ports(*c.state), write_midi_ports);
                   }});
  table.push_back({"app_info", CommandMode::Sync, false, {},
                   [](const CommandContext& c) -> Answer { return answer_json(c.app, write_app_info); }});
  table.push_back({"library_failure", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
                     const auto failure = c.state->library_failure();
                     if (!failure) return answer_null();
                     return answer_json(*failure, [](json::Writer& w, const std::string& text) { w.string(text); });
                   }});
  // What could not be saved yet: read again by the page while anything is unsaved.
  table.push_back({"unsaved_changes", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
                     return answer_json(c.state->unsaved->list(), write_unsaved_changes);
                   }});
  // The imports and media saves the library's disk did not take, while that lasts: read again by
  // the page while it shows one. It looks at the disk: never on the UI thread.
  table.push_back({"media_not_saved", CommandMode::Async, true, {}, [](const CommandContext& c) -> Answer {
                     return answer_json(c.state->not_saved.lasting(c.state->library()),
                                        [](json::Writer& w, const std::vector<std::string>& texts) {
                                          w.begin_array();
                                          for (const auto& text : texts) w.string(text);
                                          w.end_array();
                                        });
                   }});
  // Where this run's log is being written: null while it is kept in memory.
  table.push_back({"run_log", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
                     const auto file = c.state->log.file();
                     if (!file) return answer_null();
                     return answer_json(file->string(), [](json::Writer& w, const std::string& text) { w.string(text); });
                   }});
}

}  // namespace kiv_desktop
