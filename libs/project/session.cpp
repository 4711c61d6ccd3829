/*
 * Turns the session snapshot into JSON text and back, and keeps it as one file under the library's
 * cache folder. Reading goes from a check of the path through the document reader to the body
 * reader, which fills a snapshot member by member. Writing renders the whole text first and then
 * replaces the file atomically. The functions that take the library root reduce JSON, file and
 * system errors to one error with a kind and a reason. No state is held between calls.
 */
#include "project/session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "project/atomic_write.hpp"
#include "project/media_records.hpp"

namespace kiv_project {

using kiv_shared::TransportContext;

namespace {

// Reading and writing both index this table by the enumerator's number, so its order must match
// TransportContext: "paused" is found at index 2 and written back from kContexts[2]. Reordering
// one without the other would change the meaning of stored files.
constexpr std::array<std::string_view, 4> kContexts = {"idle", "playing", "paused", "finished"};

std::filesystem::path session_path(const std::filesystem::path& root) {
  return root / "cache" / "session.json";
}

std::expected<TransportContext, json::Error> read_context(const json::Value& v) {
  auto index = json::read_variant(v, kContexts);
  if (!index) return std::unexpected(index.error());
  return static_cast<TransportContext>(*index);
}

std::expected<WindowState, json::Error> read_window(const json::Value& v) {
  WindowState w;
  // Unlike the snapshot's own members, these have no defaults: a window object that is present
  // must be complete, while a document with no window at all gets WindowState's initial values.
  auto r = json::read_record(v, "WindowState",
                             {json::field("x", w.x), json::field("y", w.y), json::field("width", w.width),
                              json::field("height", w.height), json::field("maximized", w.maximized),
                              json::field("fullscreen", w.fullscreen)});
  if (!r) return std::unexpected(r.error());
  return w;
}


template <class T>
void optional_text(json::Writer& w, std::string_view key, const std::optional<T>& value) {
  w.key(key);
  if (value)
    w.string(*value);
  else
    w.null();
}

template <class Tag>
void optional_id(json::Writer& w, std::string_view key, const std::optional<kiv_shared::Id<Tag>>& value) {
  w.key(key);
  if (value)
    w.id(*value);
  else
    w.null();
}

}  // namespace

std::string SessionSnapshotError::message() const {
  return (kind == Kind::Write ? "the recovery snapshot could not be written: "
                              : "the recovery snapshot could not be read: ") +
         reason;
}

std::expected<SessionSnapshot, json::Error> read_session_body(const json::Object& members) {
  SessionSnapshot s;
  // The fields write straight into s, so it may be half filled when a member is refused and is
  // returned only after the check below. An empty object yields time 0, frame 0, show mode off and
  // a 1280 by 800 window at 0, 0.
  auto r = json::read_members(
      members,
      {json::defaulted_field("at", s.at, kiv_shared::Timestamp{0}),
       json::optional_field("projectRoot", s.project_root), json::optional_field("show", s.show),
       json::optional_field("setlist", s.setlist), json::optional_field("song", s.song),
       json::optional_field("songFolder", s.song_folder, read_relative_path),
       json::defaulted_field("position", s.position, kiv_shared::Frames{}, read_frames),
       json::optional_field("context", s.context, read_context),
       json::defaulted_field("showMode", s.show_mode, false),
       json::optional_field("audioDevice", s.audio_device), json::optional_field("controller", s.controller),
       json::defaulted_field("window", s.window, WindowState{}, read_window)});
  if (!r) return std::unexpected(r.error());
  return s;
}

std::expected<SessionSnapshot, kiv_shared::ProjectFileError> read_session_document(
    const std::filesystem::path& path) {
  return kiv_shared::read_document(path, read_session_body);
}

std::string write_session_document(const SessionSnapshot& s) {
  return kiv_shared::render_document([&](json::Writer& w) {
    w.key("at").unsigned_integer(s.at);
    optional_text(w, "projectRoot", s.project_root);
    optional_id(w, "show", s.show);
    optional_id(w, "setlist", s.setlist);
    optional_id(w, "song", s.song);
    w.key("songFolder");
    if (s.song_folder)
      w.string(s.song_folder->as_str());
    else
      w.null();
    w.key("position").unsigned_integer(s.position.value);
    w.key("context");
    if (s.context)
      w.string(kContexts[static_cast<std::size_t>(*s.context)]);
    else
      w.null();
    w.key("showMode").boolean(s.show_mode);
    optional_text(w, "audioDevice", s.audio_device);
    // This build never captures a controller.
    w.key("controller").null();
    w.key("window").begin_object();
    // The position is signed because a window can lie left of or above the origin, for example at
    // x = -200; width and height cannot be negative.
    w.key("x").signed_integer(s.window.x);
    w.key("y").signed_integer(s.window.y);
    w.key("width").unsigned_integer(s.window.width);
    w.key("height").unsigned_integer(s.window.height);
    w.key("maximized").boolean(s.window.maximized);
    w.key("fullscreen").boolean(s.window.fullscreen);
    w.end_object();
  });
}

std::expected<std::optional<SessionSnapshot>, SessionSnapshotError> read_session(
    const std::filesystem::path& root) {
  const auto path = session_path(root);
  struct stat st {};
  // Only a regular file is a snapshot: a folder, or a pipe that would hang the reader, is none.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<SessionSnapshot>{};
  // From here on a failure is an error and no longer "none": a damaged snapshot must stay
  // distinguishable from an absent one, which is what a clean exit leaves.
  auto snapshot = read_session_document(path);
  if (!snapshot)
    return std::unexpected(
        SessionSnapshotError{SessionSnapshotError::Kind::Read, snapshot.error().message()});
  return std::optional<SessionSnapshot>(std::move(*snapshot));
}

std::expected<void, SessionSnapshotError> write_session(const std::filesystem::path& root,
                                                        const SessionSnapshot& snapshot) {
  auto written = write_file_atomically(session_path(root), write_session_document(snapshot));
  if (!written)
    return std::unexpected(
        SessionSnapshotError{SessionSnapshotError::Kind::Write, written.error().message()});
  return {};
}

std::expected<void, SessionSnapshotError> clear_session(const std::filesystem::path& root) {
  const int e = remove_file(session_path(root));
  // ENOENT counts as success, so clearing twice, or clearing when no snapshot was ever written, is
  // not an error.
  if (e == 0 || e == ENOENT) return {};
  return std::unexpected(
      SessionSnapshotError{SessionSnapshotError::Kind::Write, kiv_shared::os_error_text(e)});
}

}  // namespace kiv_project
