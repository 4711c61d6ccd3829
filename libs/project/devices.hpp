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

// A signal of devices.json whose byte file was there but could not be read (a permission, an I/O
// error, a file locked away for a moment): its bytes are not lost, only out of reach. It is left out
// of the devices, so it cannot be sent, but it is kept: every later save writes its record back
// where it stood and leaves its byte file alone, until its device is removed. A signal whose file
// is absent or empty, or whose record is damaged, is gone for good and is not kept.
struct UnreadSignal {
  kiv_shared::DeviceId device;
  std::size_t position = 0;  // its place among its device's signals in the document
  kiv_core::Signal signal;   // everything but the bytes
  bool operator==(const UnreadSignal&) const = default;
};

struct DevicesRead {
  std::vector<kiv_core::Device> devices;
  std::vector<UnreadSignal> unread;
};

// The saved devices in document order, without those left out, and the signals kept unread. Nothing
// at devices.json, or no regular file, is no devices. A refused document is a read failure for
// "devices.json". Only reads.
std::expected<DevicesRead, kiv_core::StoreError> read_devices_keeping_unread(const std::filesystem::path& root);
std::expected<std::vector<kiv_core::Device>, kiv_core::StoreError> read_devices(
    const std::filesystem::path& root);

// Writes the byte file of each signal whose file differs, then devices.json (with the unread
// signals of saved devices back in place), then removes what belongs to no saved or unread signal
// (see clean_signal_files). A failed byte file stops the save before devices.json; a failed
// devices.json skips the clean-up.
std::expected<void, kiv_core::StoreError> write_devices(const std::filesystem::path& root,
                                                        const std::vector<kiv_core::Device>& devices,
                                                        const std::vector<UnreadSignal>& unread = {});

// The document text for these devices; an unread signal stands at its place among its device's
// signals (or last), unless its device is gone or holds a signal with its id again.
std::string write_devices_document(const std::vector<kiv_core::Device>& devices,
                                   const std::vector<UnreadSignal>& unread = {});

}  // namespace kiv_project
