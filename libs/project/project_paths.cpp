/*
 * Asks the file system whether the show file is there, and builds the signal path and the debug
 * text from the root alone.
 */
#include "project/project_paths.hpp"

#include <system_error>

namespace kiv_project {

bool ProjectPaths::has_show_file() const {
  std::error_code ec;
  auto status = std::filesystem::status(show_file(), ec);
  return !ec && std::filesystem::is_regular_file(status);
}

std::filesystem::path ProjectPaths::signal_bytes(std::string_view device_id,
                                                 std::string_view signal_id) const {
  // Appending to the text keeps a dot inside the id: a.b gives a.b.bin.
  return devices_folder() / std::filesystem::path(std::string(device_id)) /
         std::filesystem::path(std::string(signal_id) + ".bin");
}

std::string ProjectPaths::debug() const {
  return "ProjectPaths { root: \"" + root_.string() + "\" }";
}

}  // namespace kiv_project
