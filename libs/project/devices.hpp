// devices.json and the signal byte files beside it: the saved Bluetooth stage devices and, for
// every signal, devices/<device id>/<signal id>.bin holding exactly the bytes it sends. The bytes
// never stand in the document.
//
// The reader is strict about the document and lenient about single records: a document that does
// not have the layout is refused whole, while a device or signal that cannot be used is left out
// with a warning and the rest loads.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/devices.hpp"
#include "core/project_store.hpp"

namespace kiv_project {

// The saved devices in document order, without those left out. Nothing at devices.json, or no
// regular file, is no devices. A refused document is a read failure for "devices.json". Only reads.
std::expected<std::vector<kiv_core::Device>, kiv_core::StoreError> read_devices(
    const std::filesystem::path& root);

// Writes the byte file of each signal whose file differs, then devices.json, then removes what
// belongs to no saved signal (see clean_signal_files). A failed byte file stops the save before
// devices.json; a failed devices.json skips the clean-up.
std::expected<void, kiv_core::StoreError> write_devices(const std::filesystem::path& root,
                                                        const std::vector<kiv_core::Device>& devices);

// The document text for these devices.
std::string write_devices_document(const std::vector<kiv_core::Device>& devices);

}  // namespace kiv_project
