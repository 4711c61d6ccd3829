/*
 * Loads the saved devices and their signals' bytes, and writes both back. Reading goes in two
 * stages: read_body turns the document into plain records, then make_signal checks each record and
 * joins it with its byte file. A signal that fails is either dropped or, when only its bytes were
 * out of reach, handed back in an unread list. That list has to be given to write_devices with the
 * devices, since the writer knows of those signals from nowhere else. A save goes in the order
 * byte files, document, clean-up.
 */
#include "project/devices.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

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
// read_write_view casts an index into this array straight to WriteView, so the order here has to
// follow the values of the enumerators.
constexpr std::array<std::string_view, 2> kWriteViews = {"withoutResponse", "withResponse"};

// The prefix stays hex text at this stage. It is parsed in signal_of_record, so text that is not
// hex costs one signal and not the whole document.
struct ReplyRecord {
  kiv_shared::Uuid characteristic;
  std::string prefix;
};

// One signal as the document gives it, before its name is trimmed or its prefix parsed. The two
// optional members stay empty when the document has no such key.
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

// An unknown name is an error here, and read_body passes such errors on, so it refuses the
// document instead of falling back to a default.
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

// The callback for read_document. The readers nest: this one lists devices through read_device,
// which lists signals through read_signal. Each fills a local record and returns it only when its
// fields were read without error.
std::expected<std::vector<DeviceRecord>, json::Error> read_body(const json::Object& members) {
  std::vector<DeviceRecord> devices;
  auto ok = json::read_members(members, {json::field("devices", devices, [](const json::Value& list) {
                                 return json::read_list<DeviceRecord>(list, read_device);
                               })});
  if (!ok) return std::unexpected(ok.error());
  return devices;
}

// Why a signal is left out; `keep` when its record is sound and only its bytes were out of reach.
struct LeftOut {
  std::string reason;
  std::optional<Signal> keep;
};

// The record's signal without its bytes, or why the record cannot be used.
std::expected<Signal, std::string> signal_of_record(const SignalRecord& record) {
  // A name of white space alone counts as no name. The trimmed text is what the signal keeps, so
  // the next save writes it without the outer spaces.
  const auto name = kiv_shared::trim_whitespace(record.name);
  if (name.empty()) return std::unexpected("a signal needs a name");
  Signal s;
  s.id = record.id;
  s.name = std::string(name);
  s.characteristic = record.characteristic;
  s.write = record.write;
  if (record.expect) {
    // A bad prefix rejects the whole signal; it is not loaded without its reply match.
    auto prefix = kiv_core::parse_hex(record.expect->prefix);
    if (!prefix) return std::unexpected(prefix.error().message());
    s.expect = kiv_core::ReplyMatch{record.expect->characteristic, std::move(*prefix)};
  }
  s.lead_ms = record.lead_ms;
  return s;
}

// The signal of a record and its byte file, or why it is left out.
std::expected<Signal, LeftOut> make_signal(const ProjectPaths& paths, const DeviceRecord& device,
                                           const SignalRecord& record) {
  // The file is named by the ids as parsed, in their canonical text, never by the document's text.
  const auto file = paths.signal_bytes(device.id.to_string(), record.id.to_string());
  auto bytes = read_whole_file(file);
  if (!bytes) {
    LeftOut out{file.string() + ": " + kiv_shared::os_error_text(bytes.error()), std::nullopt};
    // Absent is gone; any other failure may pass, and the bytes are still there.
    if (bytes.error() != ENOENT) {
      // With a permission error, for example, a sound record is kept without its bytes. If the
      // record is bad as well, keep stays empty and the signal is dropped like one whose file is
      // absent.
      if (auto kept = signal_of_record(record)) out.keep = std::move(*kept);
    }
    return std::unexpected(std::move(out));
  }
  // Reading worked and gave nothing, so there are no bytes to wait for and keep stays empty.
  if (bytes->empty()) return std::unexpected(LeftOut{"a signal needs at least one byte to send", std::nullopt});
  auto s = signal_of_record(record);
  if (!s) return std::unexpected(LeftOut{std::move(s.error()), std::nullopt});
  s->bytes.assign(bytes->begin(), bytes->end());
  return std::move(*s);
}

}  // namespace

std::expected<DevicesRead, StoreError> read_devices_keeping_unread(const std::filesystem::path& root) {
  const ProjectPaths paths(root);
  const auto path = paths.devices_file();
  struct stat st {};
  // stat follows links, so a link to a regular file is read like the file itself.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return DevicesRead{};
  auto records = kiv_shared::read_document(path, read_body);
  if (!records)
    return std::unexpected(StoreError{StoreError::Read{"devices.json", records.error().message()}});

  DevicesRead read;
  for (const auto& record : *records) {
    Device device;
    device.id = record.id;
    // Held per device until the device's name has passed. A device without a name is skipped below
    // and its unread signals go with it, so none of them reaches the result.
    std::vector<UnreadSignal> unread;
    // Every signal is checked (its byte file read, its warning logged) before the device's name.
    for (std::size_t position = 0; position < record.signals.size(); ++position) {
      auto signal = make_signal(paths, record, record.signals[position]);
      if (!signal) {
        kiv_shared::log::warn(kTarget, "a signal was left out",
                              {{"device", record.name}, {"reason", signal.error().reason}});
        // The position counts the record's signals as they stand in the document, left-out ones
        // included, because listed_signals uses it as an index when it puts the signal back.
        if (signal.error().keep)
          unread.push_back(UnreadSignal{record.id, position, std::move(*signal.error().keep)});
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
    read.devices.push_back(std::move(device));
    for (auto& u : unread) read.unread.push_back(std::move(u));
  }
  return read;
}

// Drops the unread list, so this suits callers that only look. Saving its result without that list
// would write a document that lacks the unread signals.
std::expected<std::vector<Device>, StoreError> read_devices(const std::filesystem::path& root) {
  auto read = read_devices_keeping_unread(root);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->devices);
}

namespace {

// The device's signals as the document lists them: its own, with its unread ones back in place.
std::vector<const Signal*> listed_signals(const Device& device, const std::vector<UnreadSignal>& unread) {
  // These pointers lead into device and unread, so the result is valid only while both live and
  // stay unchanged.
  std::vector<const Signal*> listed;
  for (const auto& s : device.signals.signals) listed.push_back(&s);
  std::vector<const UnreadSignal*> mine;
  for (const auto& u : unread) {
    if (u.device != device.id) continue;
    // A saved signal with the same id wins over the unread one, and of two unread entries with one
    // id the first wins, so this step adds no id a second time.
    const bool saved_again = std::ranges::any_of(device.signals.signals, [&](const Signal& s) { return s.id == u.signal.id; });
    const bool twice = std::ranges::any_of(mine, [&](const UnreadSignal* m) { return m->signal.id == u.signal.id; });
    if (!saved_again && !twice) mine.push_back(&u);
  }
  // Inserting from the lowest position up puts each signal at its old index. With A at 0 and B at
  // 1 unread and C saved, the list grows from C to A, C and then A, B, C. Starting with B would
  // give C, B and then A, C, B.
  std::ranges::stable_sort(mine, {}, [](const UnreadSignal* u) { return u->position; });
  for (const auto* u : mine) {
    // The device may have lost signals since the read. Position 3 in a list of one becomes 1,
    // which is the end; an iterator beyond the end would be undefined behaviour.
    const auto at = std::min(u->position, listed.size());
    listed.insert(listed.begin() + static_cast<std::ptrdiff_t>(at), &u->signal);
  }
  return listed;
}

}  // namespace

std::string write_devices_document(const std::vector<Device>& devices, const std::vector<UnreadSignal>& unread) {
  return kiv_shared::render_document([&](json::Writer& w) {
    w.key("devices").begin_array();
    for (const auto& device : devices) {
      w.begin_object();
      w.key("id").id(device.id);
      w.key("name").string(device.name);
      w.key("signals").begin_array();
      for (const Signal* listed : listed_signals(device, unread)) {
        const Signal& s = *listed;
        w.begin_object();
        w.key("id").id(s.id);
        w.key("name").string(s.name);
        w.key("characteristic").uuid(s.characteristic);
        // The text has to be one of the names in kWriteViews, or read_write_view will not take it
        // back.
        w.key("write").string(kiv_core::write_view_key(s.write));
        // An absent reply match or lead time writes no key at all, which is what the optional
        // fields in read_signal accept.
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
                                              const std::vector<Device>& devices,
                                              const std::vector<UnreadSignal>& unread) {
  const ProjectPaths paths(root);
  // Byte files go first, so that a new document does not name a signal whose bytes failed to be
  // written.
  if (auto files = write_signal_files(paths, devices); !files)
    return std::unexpected(
        StoreError{StoreError::Save{files.error().file.string(), files.error().error.message()}});
  if (auto doc = write_file_atomically(paths.devices_file(), write_devices_document(devices, unread)); !doc)
    return std::unexpected(StoreError{StoreError::Save{"devices.json", doc.error().message()}});
  // Only once the document that names the live files is in place.
  std::vector<std::pair<kiv_shared::DeviceId, kiv_shared::SignalId>> kept;
  // The unread signals are not among devices, so the clean-up has to be told of them separately,
  // or their byte files would look like leftovers.
  for (const auto& u : unread) kept.emplace_back(u.device, u.signal.id);
  clean_signal_files(paths, devices, kept);
  return {};
}

}  // namespace kiv_project
