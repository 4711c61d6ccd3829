// The Show Mode lock: one flag for the whole run, shared by the command engine (which switches it)
// and by every edit of the library (which checks it first). Show Mode never blocks a command; it
// blocks edits.
#pragma once

#include <atomic>
#include <expected>
#include <string_view>

#include "core/outcome.hpp"

namespace kiv_core {

class Lockdown {
 public:
  Lockdown() = default;
  Lockdown(const Lockdown&) = delete;
  Lockdown& operator=(const Lockdown&) = delete;

  // Any thread. Called first by every edit of the library except a song's level trim, with a fixed
  // lower-case label ("remove song"). In Show Mode: a warning in the log and `ShowModeLocked`.
  std::expected<void, CommandRefusal> check(std::string_view operation) const;

  // Any thread; takes no lock.
  bool is_locked() const { return locked_.load(); }

  // Sets the flag and answers the value it had. Only the engine's Show Mode switch calls it, so
  // that of two simultaneous switches only the one that changed the value goes on.
  bool swap(bool on) { return locked_.exchange(on); }

 private:
  // The flag guards no other data, so its order relative to other memory does not matter; the
  // default (sequentially consistent) order is kept for simplicity.
  std::atomic<bool> locked_{false};
};

}  // namespace kiv_core
