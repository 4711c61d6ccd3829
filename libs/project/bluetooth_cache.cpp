/*
 * Converts the Bluetooth cache between two in-memory hash maps and one JSON document. Loading
 * checks the path, lets `read_document` hand the members to `read_bluetooth_cache_body`, and turns
 * a failure there into an empty cache. Saving renders the whole document as text first and then
 * replaces the file in one step. Lead samples are nanoseconds in memory but whole milliseconds on
 * disk, so a save and reload drops any fraction of a millisecond.
 */
#include "project/bluetooth_cache.hpp"

#include <sys/stat.h>

#include <limits>
#include <map>

#include "project/atomic_write.hpp"
#include "shared/document.hpp"
#include "shared/json_read.hpp"
#include "shared/log.hpp"

namespace kiv_project {

namespace json = kiv_shared::json;

namespace {

constexpr std::string_view kTarget = "kiv_project::devices";

// An object whose member names are identities; the same identity twice keeps the later value.
template <class Tag, class T, class F>
std::expected<std::unordered_map<kiv_shared::Id<Tag>, T>, json::Error> read_identity_map(const json::Value& v,
                                                                                         F read_value) {
  if (v.kind() != json::Kind::Object) return std::unexpected(json::invalid_type(v, "a map"));
  std::unordered_map<kiv_shared::Id<Tag>, T> out;
  for (const auto& m : v.as_object()) {
    // One key that is no UUID, or one value that `read_value` refuses, fails the whole map;
    // entries already collected are dropped with it.
    auto id = json::parse_uuid(m.key);
    if (!id) return std::unexpected(id.error());
    std::expected<T, json::Error> value = read_value(m.value);
    if (!value) return std::unexpected(value.error());
    out.insert_or_assign(kiv_shared::Id<Tag>{*id}, std::move(*value));
  }
  return out;
}

std::expected<std::vector<std::chrono::nanoseconds>, json::Error> read_samples(const json::Value& v) {
  auto ms = json::Reader<std::vector<std::uint64_t>>::read(v);
  if (!ms) return std::unexpected(ms.error());
  std::vector<std::chrono::nanoseconds> out;
  out.reserve(ms->size());
  // A duration holds up to about 292 years in nanoseconds; a larger stored count is held at that.
  constexpr std::uint64_t kLongest = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  // Clamped before the cast and the widening to nanoseconds: a count above the signed range would
  // turn negative, and anything above 9,223,372,036,854 ms would overflow once multiplied by
  // 1,000,000.
  for (auto n : *ms)
    out.push_back(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(n, kLongest))));
  return out;
}

}  // namespace

std::expected<BluetoothCache, json::Error> read_bluetooth_cache_body(const json::Object& members) {
  BluetoothCache c;
  auto r = json::read_members(
      members, {json::field("peripherals", c.peripherals,
                            [](const json::Value& v) {
                              return read_identity_map<kiv_shared::DeviceTag, std::string>(v,
                                                                                           json::read_string);
                            }),
                json::defaulted_field("leads", c.leads, decltype(c.leads){}, [](const json::Value& v) {
                  return read_identity_map<kiv_shared::SignalTag, std::vector<std::chrono::nanoseconds>>(
                      v, read_samples);
                })});
  if (!r) return std::unexpected(r.error());
  return c;
}

namespace {

// The stored count is unsigned, so a negative duration must become 0 here or it would wrap to a
// huge number. The cast cuts towards zero: 1,999,999 ns is written as 1.
std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

BluetoothCache read_bluetooth_cache(const ProjectPaths& paths, bool* unreadable) {
  if (unreadable) *unreadable = false;
  const auto path = paths.bluetooth_cache();
  struct stat st {};
  // `stat` follows links, so a link to a regular file is read. Any failure of `stat` counts as no
  // cache, with no warning and `unreadable` left false.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto cache = kiv_shared::read_document(path, read_bluetooth_cache_body);
  if (!cache) {
    kiv_shared::log::warn(kTarget, "the Bluetooth cache was unreadable and is ignored",
                          {kiv_shared::log::Field::display("error", cache.error().message())});
    // The returned cache is empty in this case too, so the flag is the caller's only way to tell a
    // damaged file from an absent one.
    if (unreadable) *unreadable = true;
    return {};
  }
  return std::move(*cache);
}

std::string write_bluetooth_cache_document(const BluetoothCache& cache) {
  // In ascending order of the identities, which is the order of their texts.
  const std::map<kiv_shared::DeviceId, std::string> peripherals(cache.peripherals.begin(),
                                                                cache.peripherals.end());
  // Hash maps have no fixed iteration order; going through sorted copies makes equal caches give
  // the same text.
  const std::map<kiv_shared::SignalId, std::vector<std::chrono::nanoseconds>> leads(cache.leads.begin(),
                                                                                    cache.leads.end());
  return kiv_shared::render_document([&](json::Writer& w) {
    w.key("peripherals").begin_object();
    for (const auto& [id, text] : peripherals) w.key(id.to_string()).string(text);
    w.end_object();
    w.key("leads").begin_object();
    for (const auto& [id, samples] : leads) {
      w.key(id.to_string()).begin_array();
      // Samples keep their order, oldest first. A signal without samples is written as an empty
      // array, so its entry survives a reload.
      for (auto d : samples) w.unsigned_integer(whole_millis(d));
      w.end_array();
    }
    w.end_object();
  });
}

std::expected<void, kiv_core::StoreError> write_bluetooth_cache(const ProjectPaths& paths,
                                                                const BluetoothCache& cache) {
  // Unlike a failed load, a failed save is passed back to the caller.
  auto written = write_file_atomically(paths.bluetooth_cache(), write_bluetooth_cache_document(cache));
  if (!written)
    return std::unexpected(
        kiv_core::StoreError{kiv_core::StoreError::Save{"bluetooth.json", written.error().message()}});
  return {};
}

}  // namespace kiv_project
