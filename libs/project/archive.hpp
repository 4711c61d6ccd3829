// The set archive: the one file (".teskaset") in which a set travels between machines, a ZIP
// archive with one entry per file of a small library folder.
//
// What a written archive holds, so that the same folder always packs to the same bytes, whatever
// the machine, the time or the time zone: one entry per regular file under the folder (folders
// have no entries of their own), named by its path relative to the folder with "/" between the
// components, sorted component by component in byte order; every entry Deflate at level 6, dated
// 1980-01-01 00:00:00 (DOS date 0x0021, time 0), marked as made on Unix with the mode 0o100644, and
// flagged UTF-8 only when its name is not plain ASCII; no ZIP64.
//
// An archive to unpack is outside input: it may come from anyone. Nothing is written until the
// whole archive has been looked at and found safe: no entry name that climbs out of the folder
// (or holds a NUL), no link or device entry, no encrypted entry, no method but Deflate or stored,
// and nothing that would unpack to more than the limits allow. What is written are regular files
// only, mode 0644 whatever the archive says, each stopped at the size its entry states.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kiv_project {

// The error of packing and unpacking; `message` is what the musician is shown.
struct ArchiveError {
  enum class Kind : std::uint8_t {
    NotASet,  // the ZIP layer refused: "this file is not a TESKA set: {text}"
    Escapes,  // an entry would land outside the folder: "this set holds a file that would be
              // written outside it: {text}", the entry's name as the archive gives it
    Io,       // a file operation of ours failed: the text alone
  };

  Kind kind = Kind::Io;
  // For NotASet one of "i/o error: {system text}", "invalid Zip archive: {reason}" and
  // "unsupported Zip archive: {reason}".
  std::string text;

  std::string message() const;
  bool operator==(const ArchiveError&) const = default;
};

// How much one archive may unpack to. An archive past any of them is refused before anything is
// written, with "unsupported Zip archive: the set is too large to unpack".
struct UnpackLimits {
  std::uint64_t entries = 100'000;
  std::uint64_t bytes = 64ull << 30;  // the sum of the entries' stated sizes
  // The stated sizes' sum over the archive file's size. Deflate itself never passes about 1032:1,
  // so only a bomb (or a set of nothing but silence) comes near it.
  std::uint64_t ratio = 1000;
};

// Packs every regular file under `folder` into a new archive at `archive`. Folder links are never
// followed (a cycle could never end); a link to a file is packed with its target's bytes under the
// link's name; FIFOs, sockets and devices are passed over. The archive is written beside its place
// and renamed over it only when complete, so a failure never destroys an archive already there.
// Logs "packed a set" {files} at debug level.
std::expected<void, ArchiveError> pack_set(const std::filesystem::path& folder,
                                           const std::filesystem::path& archive);

// Unpacks every file entry of `archive` into `folder`, which must exist (the import passes a fresh,
// empty, private one). Folder entries are skipped. A name that breaks the path rules logs "a set
// held a path that climbs out of it" {entry}. Logs "unpacked a set" {files: every entry the
// archive lists} at debug level. After a failure in the second pass (a damaged entry found while
// inflating: "Invalid checksum") the files written before it stay; the caller removes the folder.
std::expected<void, ArchiveError> unpack_set(const std::filesystem::path& archive,
                                             const std::filesystem::path& folder,
                                             const UnpackLimits& limits = {});

}  // namespace kiv_project
