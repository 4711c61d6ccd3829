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
// Every set the program packs, it unpacks, whatever the audio: minutes of digital silence deflate
// to the largest ratio Deflate reaches (about 1032:1), and nothing here holds a ratio against a set.
//
// An archive to unpack is outside input: it may come from anyone. Nothing is written until the
// whole archive has been looked at and found safe: its directory matches every entry's own header,
// no two entries share their bytes, no entry name climbs out of the folder (or holds a NUL), no
// link or device entry, no encrypted entry, no method but Deflate or stored, and the entries
// together state no more than the limits allow. What is written are regular files only, mode 0644
// whatever the archive says, each stopped at the size its entry states: so what an archive states
// bounds what it can make, and no bomb makes more.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kiv_project {

class WorkFolder;

// The error of packing and unpacking; `message` is what the musician is shown, in the musician's
// words: what is wrong with the set, never a temporary path or the ZIP library's own text.
struct ArchiveError {
  enum class Kind : std::uint8_t {
    NotASet,      // "this file is not a TESKA set ({text})": "it is not a ZIP archive"
    Damaged,      // "the set is damaged: {text}", found before anything was written
    Unsupported,  // "TESKA cannot read this set: {text}": "songs/a/backing.wav is encrypted"
    TooLarge,     // "this set is too large to unpack: {text}": "it would take more than 64 GB"
    Escapes,      // "this set holds a file that would be written outside it: {text}", the entry's
                  // name as the archive gives it
    Io,           // what failed while files were being read or made, worded whole:
                  // "the set is damaged: songs/a/backing.wav does not match its checksum"
    Disk,         // what the disk written to did not take (the unpacked files, or the archive and
                  // its folder), worded whole with the system's text: "the set could not be
                  // unpacked: No space left on device (os error 28)"; the caller tells the musician
                  // why in their words
  };

  Kind kind = Kind::Io;
  std::string text;

  std::string message() const;
  bool operator==(const ArchiveError&) const = default;
};

// How much one archive may unpack to. An archive past either is refused before anything is
// written (TooLarge).
struct UnpackLimits {
  std::uint64_t entries = 100'000;        // entries listed, folder entries included
  std::uint64_t bytes = 64'000'000'000;   // the sum of the entries' stated sizes
};

// Packs every regular file under `folder` into a new archive at `archive`. A link to a folder is
// walked like a folder (one that leads back to a folder holding it is not walked again), a link to
// a file is packed with its target's bytes under the link's name; FIFOs, sockets and devices are
// passed over. The archive is written beside its place under a temporary name and renamed over it
// only when complete, flushed to the disk: a failure never destroys an archive already there, and
// the partial file is removed. With `record`, the temporary name is recorded there before the file
// is made, so that the library's next opening removes it after a kill. Logs "packed a set" {files}
// at debug level.
std::expected<void, ArchiveError> pack_set(const std::filesystem::path& folder,
                                           const std::filesystem::path& archive,
                                           WorkFolder* record = nullptr);

// Unpacks every file entry of `archive` into `folder`, which must exist (the import passes a fresh,
// empty, private one). Folder entries are skipped. A name that breaks the path rules logs "a set
// held a path that climbs out of it" {entry}. Logs "unpacked a set" {files: every entry the
// archive lists} at debug level. After a failure in the second pass (an entry found damaged while
// inflating) the files written before it stay; the caller removes the folder.
std::expected<void, ArchiveError> unpack_set(const std::filesystem::path& archive,
                                             const std::filesystem::path& folder,
                                             const UnpackLimits& limits = {});

}  // namespace kiv_project
