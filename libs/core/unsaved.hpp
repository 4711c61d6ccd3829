// Changes the program could not write yet, as the musician is told of them, and the parts that
// keep them.
//
// A document whose write failed (a full disk, a folder that went read-only) is never dropped: the
// part that writes it keeps the change in memory, counts the document as unsaved, and writes it
// again, whole and as it then stands, with its next write, on the catch-up every few seconds and
// when the program closes, until it is on disk. Meanwhile the musician reads which documents wait
// and why, in their own words; the system's text ("No space left on device (os error 28)") goes to
// the log alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv_core {

// Why a write failed, as the musician is told.
enum class WriteTrouble : std::uint8_t {
  DiskFull,     // no space left on the disk (or the user's quota is used up)
  NotWritable,  // the folder is read-only, or the program may not write there
  Other,        // anything else the disk answered
};

// The trouble an error's text tells of, read from the system error it ends with; `Other` for a
// text that names none.
WriteTrouble write_trouble(std::string_view error);

// The trouble in the musician's words, `folder` naming where the documents live ("the library's
// folder"): "the disk is full", "the library's folder cannot be written", "the disk could not be
// written to".
std::string trouble_words(WriteTrouble trouble, std::string_view folder);

// What the library's documents are called in those words.
inline constexpr std::string_view kLibraryFolderWords = "the library's folder";

// Why a write failed, in those words, read from its error's text (`trouble_words` of
// `write_trouble`). Every failed write the musician is told of is told this way: a document left
// unsaved, a file that could not be imported, a set that could not be written.
std::string trouble_in_words(std::string_view error, std::string_view folder = kLibraryFolderWords);

// One document waiting to be written.
struct UnsavedDocument {
  std::string name;    // for the musician: "Saturday", "the show settings", "the settings"
  std::string reason;  // for the musician: "the disk is full"
  std::string error;   // the last write's error as the system gave it: for the log only
  bool operator==(const UnsavedDocument&) const = default;
};

// The same document for a write that failed with `error`.
UnsavedDocument unsaved_document(std::string name, std::string error,
                                 std::string_view folder = kLibraryFolderWords);

// A part that writes documents and keeps the changes whose write failed: the project service, the
// controller mapping, the Bluetooth devices, the settings. Any thread; each part orders its own
// writes, so a catch-up never puts an older version of a document over a newer one.
class DocumentKeeper {
 public:
  virtual ~DocumentKeeper() = default;

  // Writes again every document whose last write failed, each as it now stands. Waits for the
  // part's own writes and for the disk, never for another process.
  virtual void save_unsaved() = 0;
  // The documents still waiting, in the order the part writes them.
  virtual std::vector<UnsavedDocument> unsaved() = 0;
};

}  // namespace kiv_core
