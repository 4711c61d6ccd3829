// The program's command table: every command whose body this build has. A command of a subsystem
// that is not in this build is not listed, so the shell answers it "Command {name} not found".
#include "desktop/commands/application.hpp"
#include "desktop/commands/controllers.hpp"
#include "desktop/commands/cues.hpp"
#include "desktop/commands/devices.hpp"
#include "desktop/commands/engine.hpp"
#include "desktop/commands/library_view.hpp"
#include "desktop/commands/media.hpp"
#include "desktop/commands/outputs.hpp"
#include "desktop/commands/setlist_files.hpp"
#include "desktop/commands/setlists.hpp"
#include "desktop/commands/settings.hpp"
#include "desktop/commands/song_audio.hpp"
#include "desktop/commands/songs.hpp"
#include "desktop/commands/video.hpp"
#include "desktop/ipc/dispatch.hpp"

namespace kiv_desktop {

CommandTable program_commands() {
  CommandTable table;
  add_engine_commands(table);
  add_application_commands(table);
  add_outputs_commands(table);
  add_settings_commands(table);
  add_library_view_commands(table);
  add_setlist_commands(table);
  add_song_commands(table);
  add_setlist_file_commands(table);
  add_song_audio_commands(table);
  add_controller_commands(table);
  add_device_commands(table);
  add_cue_commands(table);
  add_video_commands(table);
  add_media_commands(table);
  return table;
}

}  // namespace kiv_desktop
