/*
 * Remembers which documents could not be written and tries them again until they are on disk. A
 * save that fails leaves its error in the KeptDocument, under the document's own lock.
 * UnsavedChanges holds weak references to such keepers; a background thread calls its save_now()
 * at a fixed interval, which rewrites what failed and returns what is still unsaved. The remaining
 * functions turn that list into the question asked at the close and into log lines.
 */
#include "desktop/unsaved.hpp"

#include <algorithm>
#include <exception>

#include "desktop/runtime/threads.hpp"
#include "shared/log.hpp"
#include "shared/words.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
constexpr std::string_view kTarget = "kiv_desktop::unsaved";

}  // namespace

KeptDocument::KeptDocument(std::string name, std::string folder, Write write, Failed failed)
    : name_(std::move(name)),
      folder_(std::move(folder)),
      write_(std::move(write)),
      failed_(std::move(failed)) {}

// The caller holds mutex_. An exception from the write counts as a failed write, and failure_
// keeps the latest error until a write succeeds.
std::expected<void, std::string> KeptDocument::write_locked() {
  std::expected<void, std::string> written;
  try {
    written = write_();
  } catch (const std::exception& e) {
    written = std::unexpected(std::string(e.what()));
  }
  if (written) {
    if (failure_)
      log::info(kTarget, "a change that could not be saved is on disk now", {{"document", name_}});
    failure_.reset();
  } else {
    failure_ = written.error();
  }
  return written;
}

std::expected<void, std::string> KeptDocument::save() {
  std::expected<void, std::string> written;
  {
    std::lock_guard lock(mutex_);
    written = write_locked();
  }
  // Told outside the lock: the listener publishes, and no write waits for it.
  if (!written && failed_) failed_(written.error());
  return written;
}

// Does not call failed_, so a retry that fails again stays silent and just renews the stored
// error.
void KeptDocument::save_unsaved() {
  std::lock_guard lock(mutex_);
  if (failure_) (void)write_locked();
}

std::vector<kiv_core::UnsavedDocument> KeptDocument::unsaved() {
  std::lock_guard lock(mutex_);
  if (!failure_) return {};
  return {kiv_core::unsaved_document(name_, *failure_, folder_)};
}

void UnsavedChanges::add(std::weak_ptr<kiv_core::DocumentKeeper> keeper) {
  std::lock_guard lock(mutex_);
  keepers_.push_back(std::move(keeper));
}

// Drops expired keepers and returns owning pointers, so the slow writes run without this lock and
// no keeper vanishes midway.
std::vector<std::shared_ptr<kiv_core::DocumentKeeper>> UnsavedChanges::keepers() {
  std::lock_guard lock(mutex_);
  std::erase_if(keepers_, [](const auto& k) { return k.expired(); });
  std::vector<std::shared_ptr<kiv_core::DocumentKeeper>> out;
  for (const auto& k : keepers_)
    if (auto keeper = k.lock()) out.push_back(std::move(keeper));
  return out;
}

std::vector<kiv_core::UnsavedDocument> UnsavedChanges::save_now() {
  for (const auto& keeper : keepers()) keeper->save_unsaved();
  return list();
}

std::vector<kiv_core::UnsavedDocument> UnsavedChanges::list() {
  std::vector<kiv_core::UnsavedDocument> out;
  for (const auto& keeper : keepers()) {
    auto some = keeper->unsaved();
    out.insert(out.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
  }
  return out;
}

std::optional<std::jthread> start_catch_up(std::shared_ptr<UnsavedChanges> unsaved,
                                           std::chrono::milliseconds every) {
  auto started = start_thread("kiv-saves", [unsaved = std::move(unsaved), every](std::stop_token stop) {
    while (pause_for(stop, every)) {
      // Nothing may escape a thread body: a catch-up that throws is tried again at the next.
      try {
        (void)unsaved->save_now();
      } catch (const std::exception& e) {
        log::warn(kTarget, "the unsaved changes could not be written again", {{"error", e.what()}});
      }
    }
  });
  if (!started) {
    log::warn(kTarget, "unsaved changes will be written again only with the next save or at the close",
              {{"error", started.error()}});
    return std::nullopt;
  }
  return std::move(*started);
}

// Two documents, Intro and Saturday, that both failed with "the disk is full" share one sentence;
// another reason adds its own.
std::string close_question(const std::vector<kiv_core::UnsavedDocument>& unsaved) {
  // Grouped by reason, in the order the reasons first come.
  std::vector<std::pair<std::string, std::vector<std::string>>> by_reason;
  for (const auto& doc : unsaved) {
    auto group = std::find_if(by_reason.begin(), by_reason.end(),
                              [&](const auto& g) { return g.first == doc.reason; });
    if (group == by_reason.end()) group = by_reason.insert(by_reason.end(), {doc.reason, {}});
    // A name that comes twice for one reason is listed once.
    if (std::find(group->second.begin(), group->second.end(), doc.name) == group->second.end())
      group->second.push_back(doc.name);
  }
  std::string text;
  for (const auto& [reason, names] : by_reason)
    text += "Changes to " + kiv_shared::joined_with_and(names) + " could not be saved: " + reason + ". ";
  return text + "Close anyway?";
}

void log_unsaved(std::string_view message, const std::vector<kiv_core::UnsavedDocument>& unsaved) {
  for (const auto& doc : unsaved) log::warn(kTarget, message, {{"document", doc.name}, {"error", doc.error}});
}

}  // namespace kiv_desktop
