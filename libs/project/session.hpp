// The crash-recovery snapshot, cache/session.json: what the session was doing a moment ago. The
// desktop shell writes it while a library is open and removes it at a clean exit, so a file found
// at the next start means the last run did not end cleanly.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/document.hpp"
#include "shared/ids.hpp"
#include "shared/json.hpp"
#include "shared/measures.hpp"
#include "shared/relative_path.hpp"
#include "shared/transport_state.hpp"

namespace kiv_project {

// The main window's outer position and inner size, and its two states, exactly as the capture
// handed them over.
struct WindowState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 1280;
  std::uint32_t height = 800;
  bool maximized = false;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

struct SessionSnapshot {
  kiv_shared::Timestamp at = 0;  // when it was captured; 0 for a clock before 1970
  std::optional<std::string> project_root;
  std::optional<kiv_shared::ShowId> show;
  std::optional<kiv_shared::SetlistId> setlist;
  std::optional<kiv_shared::SongId> song;
  std::optional<kiv_shared::RelativePath> song_folder;
  kiv_shared::Frames position;
  std::optional<kiv_shared::TransportContext> context;
  bool show_mode = false;
  std::optional<std::string> audio_device;
  std::optional<std::string> controller;  // never captured by this build; read and kept
  WindowState window;
  bool operator==(const SessionSnapshot&) const = default;
};

// The error of the three snapshot operations.
struct SessionSnapshotError {
  enum class Kind : std::uint8_t { Write, Read };
  Kind kind = Kind::Read;
  std::string reason;

  // "the recovery snapshot could not be written: {reason}" / "... could not be read: {reason}".
  std::string message() const;
  bool operator==(const SessionSnapshotError&) const = default;
};

// The name the desktop shell's recovery code knows the error by.
using RecoveryError = SessionSnapshotError;

// None when nothing readable as a file stands at root/cache/session.json (absent, a folder, not
// queryable); the snapshot when it reads; Read with the file error's text otherwise. Never changes
// the file.
std::expected<std::optional<SessionSnapshot>, SessionSnapshotError> read_session(
    const std::filesystem::path& root);

// Replaces the file with the snapshot (creating the cache folder); Write with the file error's
// text on failure, leaving the previous file whole.
std::expected<void, SessionSnapshotError> write_session(const std::filesystem::path& root,
                                                        const SessionSnapshot& snapshot);

// Removes the file; a file already gone counts as removed. Write with the system's text otherwise.
std::expected<void, SessionSnapshotError> clear_session(const std::filesystem::path& root);

// The document's body: every member optional.
std::expected<SessionSnapshot, kiv_shared::json::Error> read_session_body(
    const kiv_shared::json::Object& members);

// The document reader behind read_session.
std::expected<SessionSnapshot, kiv_shared::ProjectFileError> read_session_document(
    const std::filesystem::path& path);

// The document text: every member always written, null where a value is absent.
std::string write_session_document(const SessionSnapshot& snapshot);

}  // namespace kiv_project
