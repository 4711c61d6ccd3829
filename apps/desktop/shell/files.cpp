/*
 * Answers page requests from a table of gzip-compressed files held in memory. A request passes the
 * method check, then the host check, then has its path decoded and looked up by binary search, and
 * the file found is inflated anew for that answer. The table is sorted once, in the constructor,
 * and the lookup depends on that order. Each failure on the way becomes a fixed plain-text answer
 * with its own status.
 */
#include "desktop/shell/files.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <utility>

namespace kiv_desktop::shell {

namespace {

std::string_view extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A dot at the start of the name marks a hidden file, not an extension: "/.txt" has none, while
  // "/a.b/c" has none because the folder was cut off first.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds ASCII letters alone, so the result does not change with the user's locale.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes percent-encoding; a broken escape leaves the path unmatched rather than guessing.
std::string decode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path: "%41" becomes "A", while a trailing "%4" is copied as
    // it stands.
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]);
      int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> types = {{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"map", "application/json"},
      {"json", "application/json"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  }};
  auto ext = extension_of(path);
  for (const auto& [e, type] : types)
    if (equals_ignoring_case(ext, e)) return type;
  return "application/octet-stream";
}

std::optional<std::string> inflate(const EmbeddedFile& file) {
  const std::string_view in = file.gzip;
  // The gzip trailer ends with the content's length modulo 2^32: a good first size for the output.
  std::size_t expected = 0;
  // Input under four bytes has no trailer to read; the size then stays 0 and the output starts at
  // the minimum of 64 bytes.
  if (in.size() >= 4) {
    // The trailer is little-endian, so it is read from the last byte backwards: 10 27 00 00 (hex)
    // gives 0x2710, 10000 bytes.
    for (int k = 1; k <= 4; ++k)
      expected = (expected << 8) | static_cast<unsigned char>(in[in.size() - static_cast<std::size_t>(k)]);
  }
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;  // 15 + 16: a gzip stream
  std::string out;
  // Deflate shrinks by at most about 1032 to 1, so a damaged trailer cannot ask for more.
  out.resize(std::clamp<std::size_t>(expected, 64, in.size() * 1032 + 64));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
  std::size_t produced = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    // The first size is an estimate, so a full buffer doubles and inflating goes on behind the
    // bytes already produced.
    if (produced == out.size()) out.resize(out.size() * 2);
    const std::size_t room = std::min<std::size_t>(out.size() - produced, UINT_MAX);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(room);
    status = ::inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    // With output room left, this status means the input ran out before the stream's end, and the
    // loop stops with the file counted as damaged.
    if (status == Z_BUF_ERROR && z.avail_out == 0) status = Z_OK;  // only the output was full
  }
  // Bytes left over behind the end of the stream count as damage too.
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  out.resize(produced);
  return out;
}

AppFiles::AppFiles(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {
  // find() searches by halves and would miss files in an unsorted table.
  std::ranges::sort(files_, {}, &EmbeddedFile::path);
}

const EmbeddedFile* AppFiles::find(std::string_view path) const {
  if (path.empty() || path == "/") path = "/index.html";
  auto it = std::ranges::lower_bound(files_, path, {}, &EmbeddedFile::path);
  if (it == files_.end() || it->path != path) return nullptr;
  // Points into the table itself, so it must not be kept longer than the table.
  return &*it;
}

AppResponse AppFiles::answer(std::string_view method, std::string_view host, std::string_view path) const {
  static constexpr std::string_view text = "text/plain";
  if (method != "GET" && method != "HEAD") return {405, "Method Not Allowed", text, "method not allowed"};
  // The decoded path is a temporary that lives to the end of this statement; the result refers to
  // the table, not to it.
  const EmbeddedFile* file = host == "localhost" ? find(decode_path(path)) : nullptr;
  if (!file) return {404, "Not Found", text, "not found"};
  auto content = inflate(*file);
  if (!content) return {500, "Internal Server Error", text, "the stored file is damaged"};
  AppResponse response{200, "OK", content_type_for(file->path), std::move(*content)};
  // HEAD inflates the file all the same, so a damaged one gets 500 from both methods.
  if (method == "HEAD") response.body.clear();
  return response;
}

}  // namespace kiv_desktop::shell
