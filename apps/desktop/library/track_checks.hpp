// Reading the library's track files once through, on a thread of its own ("kiv-checks", at a lower
// priority than the rest of the program), off the window's thread and off every answer: an import
// answers once its copies are safe, and what reading them finds (damage, a file that cannot be read
// to its end, the frames that play) reaches the song, its document and the page a few seconds
// later, announced as every change of the library is.
//
// Three kinds of work, the first two before the third: the tracks an import, a role import or a set
// import just brought; the tracks of a song opened (played or prepared) whose file is not the one
// read (its size or modification time changed), or that were never read; and, once the library
// opens, every track attached before files were read through, or read before each check kept the
// file's size and time, in the background. What is found is kept in the songs' documents, so that
// a library is read once, not at every start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/project_service.hpp"
#include "shared/ids.hpp"

namespace kiv_desktop {

class TrackChecks {
 public:
  // `reopen` opens again a song the transport may have open whose length changed; it is called on
  // the checks' thread.
  TrackChecks(std::shared_ptr<kiv_core::ProjectService> project,
              std::function<void(const kiv_shared::SongId&)> reopen);
  // Stops and joins the thread; what was not read yet is read at the next start.
  ~TrackChecks();
  TrackChecks(const TrackChecks&) = delete;
  TrackChecks& operator=(const TrackChecks&) = delete;

  // --- Any thread; none of these waits on the disk ---------------------------------------------

  // The song's tracks that are not known as their files are now, read before the background.
  void song(const kiv_shared::SongId& song);
  void songs(const std::vector<kiv_shared::SongId>& songs);
  // Every song of the open library, in the background, in the library's order of songs; only the
  // tracks not known as their files are now are read.
  void library();
  // Stops the thread (the destructor does too).
  void stop();

  // --- Tests -------------------------------------------------------------------------------------

  // Waits until nothing is queued, being read or waiting to be kept, at most `bound`; answers
  // whether it came to that.
  bool settled_within(std::chrono::milliseconds bound);

 private:
  void run(std::stop_token stop);
  // Reads what of the song is not known and adds it to `found`. Answers false when a file changed
  // while it was read (it is read again later).
  bool read_song(const kiv_shared::SongId& song, std::vector<kiv_core::ProjectService::TrackRead>& found);
  void keep(std::vector<kiv_core::ProjectService::TrackRead> found);
  void push(std::deque<kiv_shared::SongId>& queue, const kiv_shared::SongId& song);

  std::shared_ptr<kiv_core::ProjectService> project_;
  std::function<void(const kiv_shared::SongId&)> reopen_;

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<kiv_shared::SongId> soon_;   // brought in, or opened
  std::deque<kiv_shared::SongId> later_;  // the library's backlog
  std::set<kiv_shared::SongId> queued_;   // in either queue
  bool busy_ = false;                     // a song is being read or its finds kept
  std::condition_variable_any settled_;
  std::jthread thread_;
};

}  // namespace kiv_desktop
