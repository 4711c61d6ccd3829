#include "desktop/library/track_checks.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "desktop/library/import.hpp"
#include "desktop/runtime/threads.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
using kiv_core::ProjectService;
using kiv_shared::SongId;

constexpr std::string_view kTarget = "kiv_desktop::library";

// What has been read is kept at least this often while more is read, so that a library read in
// the background shows its findings as they come without a save and a page refresh per song (each
// change makes the page read the whole library again); and for at most this many songs at once,
// so that what is found reaches the page in steps. Their documents are written after the project
// lock is released (50-130 ms for 64 songs on an idle disk, seconds on a busy one): the page's
// reads of the library do not wait for them.
constexpr auto kKeepEvery = std::chrono::seconds(1);
constexpr std::size_t kKeepAtMost = 64;

// Below the engine's and the window's threads: reading a library through must never be heard.
constexpr int kNice = 10;

}  // namespace

TrackChecks::TrackChecks(std::shared_ptr<ProjectService> project, std::function<void(const SongId&)> reopen)
    : project_(std::move(project)), reopen_(std::move(reopen)) {
  auto started = start_thread("kiv-checks", [this](std::stop_token stop) { run(std::move(stop)); });
  if (started) {
    thread_ = std::move(*started);
  } else {
    log::warn(kTarget, "a thread could not be started, so track files are not read through",
              {{"error", started.error()}});
  }
}

TrackChecks::~TrackChecks() {
  stop();
}

void TrackChecks::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void TrackChecks::push(std::deque<SongId>& queue, const SongId& song) {
  if (&queue == &soon_ && queued_.contains(song)) {
    // Wanted soon: out of the backlog, to the front of the line.
    if (const auto at = std::ranges::find(later_, song); at != later_.end()) {
      later_.erase(at);
      queued_.erase(song);
    }
  }
  if (!queued_.insert(song).second) return;
  queue.push_back(song);
}

void TrackChecks::song(const SongId& song) {
  songs({song});
}

void TrackChecks::songs(const std::vector<SongId>& songs) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& song : songs) push(soon_, song);
  }
  wake_.notify_all();
}

void TrackChecks::library() {
  std::vector<SongId> all;
  {
    auto access = project_->lock();
    const kiv_core::OpenProject* open = access.get();
    if (!open) return;
    for (const kiv_core::SongEntry& entry : open->project.songs_sorted()) {
      for (const auto& [role, asset] : entry.song.audio) {
        if (!asset.check || !asset.check->file) {
          all.push_back(entry.song.id);
          break;
        }
      }
    }
  }
  if (all.empty()) return;
  log::info(kTarget, "tracks not read through yet are read in the background", {{"songs", all.size()}});
  {
    std::lock_guard lock(mutex_);
    for (const auto& song : all) push(later_, song);
  }
  wake_.notify_all();
}

bool TrackChecks::settled_within(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return settled_.wait_for(lock, bound, [&] { return soon_.empty() && later_.empty() && !busy_; });
}

bool TrackChecks::read_song(const SongId& song, std::vector<ProjectService::TrackRead>& found) {
  struct Track {
    kiv_core::TrackRole role;
    kiv_shared::AssetId asset;
    std::filesystem::path file;
    std::optional<kiv_core::FileStamp> read_as;
  };
  std::vector<Track> tracks;
  {
    auto access = project_->lock();
    const kiv_core::OpenProject* open = access.get();
    const kiv_core::SongEntry* entry = open ? open->project.find_song(song) : nullptr;
    if (!entry) return true;
    for (const auto& [role, asset] : entry->song.audio)
      tracks.push_back(Track{role, asset.id, open->store->song_file_path(entry->folder, asset.path),
                             asset.check ? asset.check->file : std::nullopt});
  }
  bool settled = true;
  for (const auto& track : tracks) {
    const auto before = kiv_core::file_stamp(track.file);
    // Gone, or no longer a file: opening the song says so.
    if (!before || before == track.read_as) continue;
    auto read = check_track_file(track.file);
    if (!read) {
      log::warn(kTarget, "a track's file could not be read through", {{"error", read.error()}});
      continue;
    }
    // Written to while it was read: what was read is not the file; read again later.
    if (kiv_core::file_stamp(track.file) != before) {
      settled = false;
      continue;
    }
    read->check.file = before;
    found.push_back(ProjectService::TrackRead{song, track.role, track.asset, std::move(read->check)});
  }
  return settled;
}

void TrackChecks::keep(std::vector<ProjectService::TrackRead> found) {
  if (found.empty()) return;
  std::map<SongId, std::vector<kiv_core::TrackRole>> read;
  for (const auto& r : found) read[r.song].push_back(r.role);
  const std::size_t tracks = found.size();
  const auto started = std::chrono::steady_clock::now();
  auto kept = project_->record_checks(std::move(found));
  const auto took_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  if (!kept) {
    log::warn(kTarget, "what reading tracks through found could not be kept",
              {{"error", kept.error().text()}});
    return;
  }
  // How long keeping it took, its documents' writes included.
  log::info(kTarget, "tracks read through",
            {{"tracks", tracks}, {"songs", read.size()}, {"kept_ms", took_ms}});
  // Said in the log in the words the song's line says it.
  std::vector<std::string> problems;
  {
    auto access = project_->lock();
    if (const kiv_core::OpenProject* open = access.get()) {
      for (const auto& [song, roles] : read) {
        const kiv_core::SongEntry* entry = open->project.find_song(song);
        if (!entry) continue;
        for (const auto role : roles)
          for (auto& text : file_problems(entry->song, role)) problems.push_back(std::move(text));
      }
    }
  }
  for (const auto& text : problems)
    log::warn(kTarget, "a track's file plays with a problem", {{"problem", text}});
  for (const auto& song : *kept) reopen_(song);
}

void TrackChecks::run(std::stop_token stop) {
  // Per thread on Linux: the rest of the program keeps its priority.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice);
  std::vector<ProjectService::TrackRead> found;
  std::size_t songs_found = 0;  // the songs `found` is of
  auto last_kept = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    std::optional<SongId> next;
    {
      std::unique_lock lock(mutex_);
      if (soon_.empty() && later_.empty()) {
        busy_ = false;
        settled_.notify_all();
        wake_.wait(lock, stop, [&] { return !soon_.empty() || !later_.empty(); });
        if (stop.stop_requested()) return;
      }
      auto& queue = soon_.empty() ? later_ : soon_;
      next = queue.front();
      queue.pop_front();
      queued_.erase(*next);
      busy_ = true;
    }
    bool settled = true;
    const std::size_t before = found.size();
    try {
      settled = read_song(*next, found);
    } catch (const std::exception& e) {
      log::warn(kTarget, "a track's file could not be read through", {{"error", std::string(e.what())}});
    }
    bool more = false;
    {
      std::lock_guard lock(mutex_);
      if (!settled) push(later_, *next);
      more = !soon_.empty() || !later_.empty();
    }
    if (found.size() > before) ++songs_found;
    const auto now = std::chrono::steady_clock::now();
    if (!more || now - last_kept >= kKeepEvery || songs_found >= kKeepAtMost) {
      keep(std::exchange(found, {}));
      songs_found = 0;
      last_kept = now;
    }
  }
}

}  // namespace kiv_desktop
