// cache/bluetooth.json: what was learned about Bluetooth on this machine (the peripheral each saved
// device was last linked to, and the measured lead samples of each signal). Nothing in it is the
// musician's work: a missing or unreadable cache is taken as empty.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/project_store.hpp"
#include "project/project_paths.hpp"
#include "shared/ids.hpp"
#include "shared/json.hpp"

namespace kiv_project {

struct BluetoothCache {
  // The peripheral identifier text of each saved device whose peripheral is known.
  std::unordered_map<kiv_shared::DeviceId, std::string> peripherals;
  // Each signal's lead samples, oldest first.
  std::unordered_map<kiv_shared::SignalId, std::vector<std::chrono::nanoseconds>> leads;
  bool operator==(const BluetoothCache&) const = default;
};

// Never fails: nothing there (or no regular file) is an empty cache silently; a file that cannot
// be read, is not valid or is of a newer format is an empty cache after the warning "the
// Bluetooth cache was unreadable and is ignored". The file is left as it is; `unreadable`, when
// given, says whether a file was there that could not be read.
BluetoothCache read_bluetooth_cache(const ProjectPaths& paths, bool* unreadable = nullptr);

// The document's body: "peripherals" required, "leads" optional.
std::expected<BluetoothCache, kiv_shared::json::Error> read_bluetooth_cache_body(
    const kiv_shared::json::Object& members);

// Writes the whole document, members in ascending id order, samples in whole milliseconds.
std::expected<void, kiv_core::StoreError> write_bluetooth_cache(const ProjectPaths& paths,
                                                                const BluetoothCache& cache);
std::string write_bluetooth_cache_document(const BluetoothCache& cache);

}  // namespace kiv_project
