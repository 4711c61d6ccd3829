// ZIP archives written byte by byte, for the tests of archives that no honest writer makes: names
// that climb out, NULs, links and devices, encrypted entries, other methods, entries that state one
// size and hold another, entries that share their data.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace raw_zip {

struct Entry {
  std::string name;  // the name field's bytes, as stored
  std::string data;  // the bytes after the local header (compressed already for Deflate)
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;        // the uncompressed size stated
  std::uint8_t system = 3;       // made on Unix
  std::uint32_t mode = 0100644;  // the Unix mode in the external attributes
  std::string extra;             // extra fields of the central record
  bool zip64 = false;            // sizes in a ZIP64 extra field
  // The central record points at the local header of an earlier entry (which then has two).
  std::optional<std::size_t> shares_data_of;
  // The local header's name, when it is to differ from the central record's.
  std::optional<std::string> local_name;
  // No local header of its own: the central record points into the bytes of an earlier entry (its
  // index), this many bytes after they begin, where `local_record` of this entry is to stand.
  std::optional<std::pair<std::size_t, std::uint64_t>> inside_of;
};

inline std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

inline std::string deflate_raw(std::string_view bytes, int level = 6) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline Entry stored(std::string name, std::string_view content) {
  Entry e;
  e.name = std::move(name);
  e.data = std::string(content);
  e.crc = crc_of(content);
  e.size = content.size();
  return e;
}

inline Entry deflated(std::string name, std::string_view content, int level = 6) {
  Entry e = stored(std::move(name), content);
  e.data = deflate_raw(content, level);
  e.method = 8;
  return e;
}

namespace detail {
inline void u16(std::string& s, std::uint64_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void u32(std::string& s, std::uint64_t v) {
  u16(s, v & 0xFFFF);
  u16(s, (v >> 16) & 0xFFFF);
}
inline void u64(std::string& s, std::uint64_t v) {
  u32(s, v & 0xFFFFFFFFu);
  u32(s, v >> 32);
}
// The ZIP64 extra field carrying both sizes, for an entry that needs it.
inline void zip64_sizes(std::string& extra, const Entry& e) {
  if (!e.zip64) return;
  u16(extra, 1);
  u16(extra, 16);
  u64(extra, e.size);
  u64(extra, e.data.size());
}
// What the local and the central header share, from the version needed to the extra field's length.
inline void shared_fields(std::string& out, const Entry& e, const std::string& extra,
                          const std::string& name) {
  u16(out, e.zip64 ? 45 : 20);
  u16(out, e.flags);
  u16(out, e.method);
  u16(out, 0);
  u16(out, 0x21);
  u32(out, e.crc);
  u32(out, e.zip64 ? 0xFFFFFFFFu : e.data.size());
  u32(out, e.zip64 ? 0xFFFFFFFFu : e.size);
  u16(out, name.size());
  u16(out, extra.size());
}
}  // namespace detail

// An entry's local header, name, extra field and bytes, as they stand in an archive.
inline std::string local_record(const Entry& e) {
  using namespace detail;
  std::string out;
  std::string extra;
  zip64_sizes(extra, e);
  u32(out, 0x04034b50);
  const std::string& local_name = e.local_name ? *e.local_name : e.name;
  shared_fields(out, e, extra, local_name);
  out += local_name;
  out += extra;
  out += e.data;
  return out;
}

inline std::string archive(const std::vector<Entry>& entries) {
  using namespace detail;
  std::string out;
  std::vector<std::uint64_t> offsets;
  for (const auto& e : entries) {
    if (e.shares_data_of) {
      offsets.push_back(offsets[*e.shares_data_of]);
      continue;
    }
    if (e.inside_of) {
      const auto& [holder, within] = *e.inside_of;
      const std::string record = local_record(entries[holder]);
      offsets.push_back(offsets[holder] + (record.size() - entries[holder].data.size()) + within);
      continue;
    }
    offsets.push_back(out.size());
    out += local_record(e);
  }
  const std::uint64_t central = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::string extra = e.extra;
    zip64_sizes(extra, e);
    u32(out, 0x02014b50);
    u16(out, (static_cast<std::uint16_t>(e.system) << 8) | 20);
    shared_fields(out, e, extra, e.name);
    u16(out, 0);
    u16(out, 0);
    u16(out, 0);
    u32(out, static_cast<std::uint64_t>(e.mode) << 16);
    u32(out, offsets[i]);
    out += e.name;
    out += extra;
  }
  const std::uint64_t central_size = out.size() - central;
  if (entries.size() > 0xFFFF) {
    // Past 65535 entries the counts live in the ZIP64 end record, found through its locator.
    const std::uint64_t end64 = out.size();
    u32(out, 0x06064b50);
    u64(out, 44);
    u16(out, 45);
    u16(out, 45);
    u32(out, 0);
    u32(out, 0);
    u64(out, entries.size());
    u64(out, entries.size());
    u64(out, central_size);
    u64(out, central);
    u32(out, 0x07064b50);
    u32(out, 0);
    u64(out, end64);
    u32(out, 1);
  }
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, entries.size() > 0xFFFF ? 0xFFFF : entries.size());
  u16(out, entries.size() > 0xFFFF ? 0xFFFF : entries.size());
  u32(out, central_size);
  u32(out, central);
  u16(out, 0);
  return out;
}

}  // namespace raw_zip
