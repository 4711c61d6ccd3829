#include "project/setlist_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "project/atomic_write.hpp"
#include "project/setlist_document.hpp"
#include "project/song_folders.hpp"
#include "project/store.hpp"
#include "project/utf8.hpp"
#include "shared/log.hpp"
#include "project/store_errors.hpp"

namespace kiv_project {

namespace fs = std::filesystem;
using kiv_core::StoreError;
using kiv_shared::os_error_text;
using kiv_shared::SetlistId;

namespace {

constexpr std::string_view kTarget = "kiv_project::store";


std::string file_name_text(const fs::path& p) {
  return p.has_filename() ? utf8_lossy(p.filename().string()) : p.string();
}

// What a file holds as seen on disk now.
struct Seen {
  bool present = false;
  std::optional<SetlistId> id;  // none: absent, or not readable as a setlist
};

}  // namespace

void SetlistFiles::fill(std::map<fs::path, std::optional<SetlistId>> files) {
  std::lock_guard lock(mutex_);
  files_ = std::move(files);
  filled_ = true;
}

void SetlistFiles::ensure_filled() {
  if (!filled_) rescan();
}

void SetlistFiles::rescan() {
  files_.clear();
  for (const auto& folder : {paths_.setlists(), paths_.practice()}) {
    std::vector<kiv_core::Problem> ignored;
    for (const auto& file : list_folder_files(folder, ignored)) {
      auto read = read_setlist_document(file);
      files_[file] = read ? std::optional<SetlistId>(read->id) : std::nullopt;
    }
  }
  filled_ = true;
}

std::optional<SetlistId> SetlistFiles::look(const fs::path& path) {
  auto read = read_setlist_document(path);
  if (!read) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      files_.erase(path);
    } else {
      files_[path] = std::nullopt;
    }
    return std::nullopt;
  }
  files_[path] = read->id;
  return read->id;
}

std::vector<fs::path> SetlistFiles::holding(const SetlistId& setlist) const {
  // The map orders setlists/... before practice/... only by accident of the names; keep the
  // folders' order explicitly.
  std::vector<fs::path> out;
  for (const auto& folder : {paths_.setlists(), paths_.practice()}) {
    for (const auto& [path, id] : files_) {
      if (id == setlist && path.parent_path() == folder) out.push_back(path);
    }
  }
  return out;
}

std::expected<void, StoreError> SetlistFiles::save(const kiv_core::Setlist& setlist, bool practice) {
  std::lock_guard lock(mutex_);
  ensure_filled();
  const auto folder = practice ? paths_.practice() : paths_.setlists();
  const auto slug = slugify(setlist.name);
  fs::path target;
  for (std::uint64_t n = 1;; ++n) {
    const auto candidate = folder / (n == 1 ? slug + ".json" : slug + "-" + std::to_string(n) + ".json");
    const auto known = files_.find(candidate);
    if (known != files_.end() && known->second != setlist.id) continue;  // another setlist's, or unreadable
    // Free by the index, or ours by the index: what is on disk decides, so that a file written
    // meanwhile by anyone else is never overwritten.
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) {
      target = candidate;
      break;
    }
    if (look(candidate) == setlist.id) {
      target = candidate;
      break;
    }
  }

  auto written = write_file_atomically(target, write_setlist_document(setlist));
  if (!written) return std::unexpected(save_error(file_name_text(target), written.error().message()));
  files_[target] = setlist.id;

  // A renamed setlist, or one moved between the two folders, must leave no other file holding it:
  // the loader would keep whichever it reads last, and the edit would silently revert.
  std::optional<StoreError> first_failure;
  for (const auto& old : holding(setlist.id)) {
    if (old == target || look(old) != setlist.id) continue;
    if (int e = remove_file(old); e != 0 && e != ENOENT) {
      kiv_shared::log::warn(kTarget, "could not remove the old setlist file", {{"path", old.string()}});
      if (!first_failure) first_failure = save_error(file_name_text(old), os_error_text(e));
      continue;
    }
    files_.erase(old);
  }
  if (first_failure) return std::unexpected(*first_failure);
  return {};
}

std::expected<void, StoreError> SetlistFiles::remove(const SetlistId& setlist) {
  std::lock_guard lock(mutex_);
  // A deletion is rare and must be complete: a copy left anywhere would bring the setlist back at
  // the next start, so both folders are read afresh rather than trusted from the index.
  rescan();
  for (const auto& file : holding(setlist)) {
    if (look(file) != setlist) continue;
    if (int e = remove_file(file); e != 0 && e != ENOENT) return std::unexpected(save_error(file.string(), os_error_text(e)));
    files_.erase(file);
  }
  return {};
}

}  // namespace kiv_project
