// The program's own pages, held in memory and served on the "app" scheme.
//
// The files of a folder (the built front end, ui/dist) are compiled into the program by
// cmake/Embed.cmake, each gzip-compressed, and inflated when it is served; nothing is read from disk
// at run time. Each file is looked up by its path from the root of the origin ("/index.html",
// "/assets/index-1a2b3c4d.js").
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv_desktop::shell {

// One embedded file. Both views point into the program's read-only data and live as long as it.
struct EmbeddedFile {
  std::string_view path;  // from the origin's root, beginning with "/"
  std::string_view gzip;  // the file's content as one gzip stream
};

// The file's content, exactly as it was on disk; none when its stored bytes are not one whole gzip
// stream.
std::optional<std::string> inflate(const EmbeddedFile& file);

// The built front end (ui/dist), generated into the kiv_desktop_ui library, which only the program
// links.
std::span<const EmbeddedFile> embedded_ui_files();

// The content type a file is answered with, from its extension: HTML, scripts, style sheets, SVG,
// PNG, source maps and JSON, fonts and a few other kinds; "application/octet-stream" otherwise.
std::string_view content_type_for(std::string_view path);

// An answer of the "app" scheme.
struct AppResponse {
  int status = 200;
  std::string_view reason = "OK";
  std::string_view content_type;
  std::string body;  // the inflated file, or a fixed text
};

// The table the "app" scheme serves from. Read-only after construction: any thread may read it.
class AppFiles {
 public:
  AppFiles() = default;
  explicit AppFiles(std::span<const EmbeddedFile> files);

  // The file at `path` (from the root, "/" meaning "/index.html"), or null.
  const EmbeddedFile* find(std::string_view path) const;
  std::size_t size() const { return files_.size(); }

  // Answers one request: GET and HEAD of a file on host "localhost" get 200 with the file, inflated
  // here; a missing file 404, another host 404, another method 405, a stored file that does not
  // inflate 500. `path` is the request's path as it
  // appears in the address, percent-encoding included; the query is not part of it.
  AppResponse answer(std::string_view method, std::string_view host, std::string_view path) const;

 private:
  std::vector<EmbeddedFile> files_;  // sorted by path
};

}  // namespace kiv_desktop::shell
