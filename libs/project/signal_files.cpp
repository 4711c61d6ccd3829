#include "project/signal_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <system_error>

#include "project/atomic_write.hpp"

namespace kiv_project {
namespace fs = std::filesystem;

std::expected<void, SignalFileFailure> write_signal_files(const ProjectPaths& paths,
                                                          const std::vector<kiv_core::Device>& devices) {
  for (const auto& device : devices) {
    const auto device_text = device.id.to_string();
    for (const auto& signal : device.signals.signals) {
      const auto path = paths.signal_bytes(device_text, signal.id.to_string());
      const std::string_view bytes(reinterpret_cast<const char*>(signal.bytes.data()), signal.bytes.size());
      // A save that changes one signal rewrites one byte file.
      if (auto present = read_whole_file(path); present && *present == bytes) continue;
      if (auto written = write_file_atomically(path, bytes); !written)
        return std::unexpected(SignalFileFailure{path, written.error()});
    }
  }
  return {};
}

void clean_signal_files(const ProjectPaths& paths, const std::vector<kiv_core::Device>& devices,
                        const std::vector<std::pair<kiv_shared::DeviceId, kiv_shared::SignalId>>& kept) {
  // Every record counts: two records with one id must not delete each other's files.
  std::map<std::string, std::set<std::string>> keep;
  for (const auto& device : devices) {
    auto& names = keep[device.id.to_string()];
    for (const auto& signal : device.signals.signals) names.insert(signal.id.to_string() + ".bin");
  }
  for (const auto& [device, signal] : kept) {
    // Only in the folder of a saved device: a removed device takes its unread signals with it.
    if (auto found = keep.find(device.to_string()); found != keep.end()) found->second.insert(signal.to_string() + ".bin");
  }

  std::error_code ec;
  fs::directory_iterator top(paths.devices_folder(), ec);
  if (ec) return;
  for (; top != fs::directory_iterator(); top.increment(ec)) {
    if (ec) return;
    const auto& entry = *top;
    std::error_code kind_ec;
    // The entry itself, never what a link points at.
    const auto status = entry.symlink_status(kind_ec);
    if (kind_ec || !fs::is_directory(status)) continue;
    const auto name = entry.path().filename().string();
    auto found = keep.find(name);
    if (found == keep.end()) {
      // remove_all removes links inside as links; it never descends through them.
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
      continue;
    }
    std::error_code list_ec;
    fs::directory_iterator inner(entry.path(), list_ec);
    if (list_ec) continue;
    for (; inner != fs::directory_iterator(); inner.increment(list_ec)) {
      if (list_ec) break;
      if (found->second.contains(inner->path().filename().string())) continue;
      // unlink refuses a folder and removes a link itself: exactly "remove it as a file".
      ::unlink(inner->path().c_str());
    }
  }
}

}  // namespace kiv_project
