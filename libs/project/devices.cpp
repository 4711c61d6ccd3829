#include "project/devices.hpp"

#include <sys/stat.h>

#include <array>

#include "project/atomic_write.hpp"
#include "project/project_paths.hpp"
#include "project/signal_files.hpp"
#include "shared/document.hpp"
#include "shared/json_read.hpp"
#include "shared/log.hpp"
#include "shared/unicode.hpp"

namespace kiv_project {

namespace json = kiv_shared::json;
using kiv_core::Device;
using kiv_core::Signal;
using kiv_core::StoreError;
using kiv_core::WriteView;

namespace {

constexpr std::string_view kTarget = "kiv_project::devices";
constexpr std::array<std::string_view, 2> kWriteViews = {"withoutResponse", "withResponse"};

struct ReplyRecord {
  kiv_shared::Uuid characteristic;
  std::string prefix;
};

struct SignalRecord {
  kiv_shared::SignalId id;
  std::string name;
  kiv_shared::Uuid characteristic;
  WriteView write = WriteView::WithoutResponse;
  std::optional<ReplyRecord> expect;
  std::optional<std::uint32_t> lead_ms;
};

struct DeviceRecord {
  kiv_shared::DeviceId id;
  std::string name;
  std::vector<SignalRecord> signals;
};

std::expected<WriteView, json::Error> read_write_view(const json::Value& v) {
  auto index = json::read_variant(v, kWriteViews);
  if (!index) return std::unexpected(index.error());
  return static_cast<WriteView>(*index);
}

std::expected<ReplyRecord, json::Error> read_reply(const json::Value& v) {
  ReplyRecord r;
  auto ok = json::read_record(
      v, "ReplyRecord", {json::field("characteristic", r.characteristic), json::field("prefix", r.prefix)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

std::expected<SignalRecord, json::Error> read_signal(const json::Value& v) {
  SignalRecord s;
  auto ok = json::read_record(
      v, "SignalRecord",
      {json::field("id", s.id), json::field("name", s.name), json::field("characteristic", s.characteristic),
       json::field("write", s.write, read_write_view), json::optional_field("expect", s.expect, read_reply),
       json::optional_field("leadMs", s.lead_ms)});
  if (!ok) return std::unexpected(ok.error());
  return s;
}

std::expected<DeviceRecord, json::Error> read_device(const json::Value& v) {
  DeviceRecord d;
  auto ok = json::read_record(v, "DeviceRecord",
                              {json::field("id", d.id), json::field("name", d.name),
                               json::field("signals", d.signals, [](const json::Value& list) {
                                 return json::read_list<SignalRecord>(list, read_signal);
                               })});
  if (!ok) return std::unexpected(ok.error());
  return d;
}

std::expected<std::vector<DeviceRecord>, json::Error> read_body(const json::Object& members) {
  std::vector<DeviceRecord> devices;
  auto ok = json::read_members(members, {json::field("devices", devices, [](const json::Value& list) {
                                 return json::read_list<DeviceRecord>(list, read_device);
                               })});
  if (!ok) return std::unexpected(ok.error());
  return devices;
}

// The signal of a record and its byte file, or why it is left out.
std::expected<Signal, std::string> make_signal(const ProjectPaths& paths, const DeviceRecord& device,
                                               const SignalRecord& record) {
  // The file is named by the ids as parsed, in their canonical text, never by the document's text.
  const auto file = paths.signal_bytes(device.id.to_string(), record.id.to_string());
  auto bytes = read_whole_file(file);
  if (!bytes) return std::unexpected(file.string() + ": " + kiv_shared::os_error_text(bytes.error()));
  if (bytes->empty()) return std::unexpected("a signal needs at least one byte to send");
  const auto name = kiv_shared::trim_whitespace(record.name);
  if (name.empty()) return std::unexpected("a signal needs a name");
  Signal s;
  s.id = record.id;
  s.name = std::string(name);
  s.characteristic = record.characteristic;
  s.bytes.assign(bytes->begin(), bytes->end());
  s.write = record.write;
  if (record.expect) {
    auto prefix = kiv_core::parse_hex(record.expect->prefix);
    if (!prefix) return std::unexpected(prefix.error().message());
    s.expect = kiv_core::ReplyMatch{record.expect->characteristic, std::move(*prefix)};
  }
  s.lead_ms = record.lead_ms;
  return s;
}

}  // namespace

std::expected<std::vector<Device>, StoreError> read_devices(const std::filesystem::path& root) {
  const ProjectPaths paths(root);
  const auto path = paths.devices_file();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::vector<Device>{};
  auto records = kiv_shared::read_document(path, read_body);
  if (!records)
    return std::unexpected(StoreError{StoreError::Read{"devices.json", records.error().message()}});

  std::vector<Device> devices;
  for (const auto& record : *records) {
    Device device;
    device.id = record.id;
    // Every signal is checked (its byte file read, its warning logged) before the device's name.
    for (const auto& signal_record : record.signals) {
      auto signal = make_signal(paths, record, signal_record);
      if (!signal) {
        kiv_shared::log::warn(kTarget, "a signal was left out",
                              {{"device", record.name}, {"reason", signal.error()}});
        continue;
      }
      device.signals.upsert(std::move(*signal));
    }
    const auto name = kiv_shared::trim_whitespace(record.name);
    if (name.empty()) {
      kiv_shared::log::warn(kTarget, "a device was left out", {{"error", "a device needs a name"}});
      continue;
    }
    device.name = std::string(name);
    devices.push_back(std::move(device));
  }
  return devices;
}

std::string write_devices_document(const std::vector<Device>& devices) {
  return kiv_shared::render_document([&](json::Writer& w) {
    w.key("devices").begin_array();
    for (const auto& device : devices) {
      w.begin_object();
      w.key("id").id(device.id);
      w.key("name").string(device.name);
      w.key("signals").begin_array();
      for (const auto& s : device.signals.signals) {
        w.begin_object();
        w.key("id").id(s.id);
        w.key("name").string(s.name);
        w.key("characteristic").uuid(s.characteristic);
        w.key("write").string(kiv_core::write_view_key(s.write));
        if (s.expect) {
          w.key("expect").begin_object();
          w.key("characteristic").uuid(s.expect->characteristic);
          w.key("prefix").string(kiv_core::format_hex(s.expect->prefix));
          w.end_object();
        }
        if (s.lead_ms) w.key("leadMs").unsigned_integer(*s.lead_ms);
        w.end_object();
      }
      w.end_array();
      w.end_object();
    }
    w.end_array();
  });
}

std::expected<void, StoreError> write_devices(const std::filesystem::path& root,
                                              const std::vector<Device>& devices) {
  const ProjectPaths paths(root);
  if (auto files = write_signal_files(paths, devices); !files)
    return std::unexpected(
        StoreError{StoreError::Save{files.error().file.string(), files.error().error.message()}});
  if (auto doc = write_file_atomically(paths.devices_file(), write_devices_document(devices)); !doc)
    return std::unexpected(StoreError{StoreError::Save{"devices.json", doc.error().message()}});
  // Only once the document that names the live files is in place.
  clean_signal_files(paths, devices);
  return {};
}

}  // namespace kiv_project
