/*
 * Opens a library, guards it with one project lock, writes its documents to disk and announces the
 * outcome on the event bus. Opening reads the store first, then swaps the result into the shared
 * slot under the lock. A save records what changed in `pending`, then writes through the store
 * while holding `writing`. Where both mutexes are held, the project lock comes first and `writing`
 * second; taking them the other way round could deadlock. Events are published after the lock is
 * released.
 */
#include "core/project_service.hpp"

#include <exception>

#include "shared/log.hpp"

namespace kiv_core {
namespace {

constexpr std::string_view kTarget = "kiv_core::project_service";

}  // namespace

// Visits whichever alternative `kind` holds. A new alternative needs an overload in `Text`, or the
// visit won't compile.
std::string ProjectError::text() const {
  struct Text {
    std::string operator()(const Store& e) const { return e.error.text(); }
    std::string operator()(const NoProject&) const { return "no project is open"; }
    std::string operator()(const Refused& e) const { return e.refusal.text(); }
    std::string operator()(const SetlistNotFound&) const { return "that setlist is not in this show"; }
    std::string operator()(const SongNotFound&) const { return "that song is not in this show"; }
    std::string operator()(const PracticeNotFound&) const {
      return "that practice schedule is not in this show";
    }
    std::string operator()(const Setlist& e) const { return e.error.text(); }
    std::string operator()(const Mix& e) const { return e.error.text(); }
  };
  return std::visit(Text{}, kind);
}

std::ostream& operator<<(std::ostream& out, const ProjectError& error) {
  return out << error.text();
}

// `guard_` is the first member, so the mutex is held before the mark is read. Holding it also
// orders the mark between threads, which is why relaxed access is enough.
ProjectLock::ProjectLock(std::mutex& mutex, std::optional<OpenProject>& slot, std::atomic<bool>& poisoned)
    : guard_(mutex), slot_(&slot), poisoned_(&poisoned), exceptions_at_entry_(std::uncaught_exceptions()) {
  // The mark stays: every later take of a poisoned lock says so again.
  if (poisoned_->load(std::memory_order_relaxed)) {
    kiv_shared::log::error(kTarget, "project lock was poisoned; continuing with the last known state");
  }
}

// Comparing with the count at entry lets a lock be taken during unwinding: 1 at entry and 1 at
// exit leaves no mark, 2 at exit does. `guard_` unlocks after this body, so the next holder sees
// the mark.
ProjectLock::~ProjectLock() {
  // Unwinding through a holder means its change may have stopped half-way: mark the lock, and
  // carry on with the project as it was left rather than ending the show.
  if (std::uncaught_exceptions() > exceptions_at_entry_) poisoned_->store(true, std::memory_order_relaxed);
}

SaveResult OpenProject::save(std::span<const LibraryDocument> changed, Answer answer) {
  for (const auto& document : changed) pending.changed(document);
  std::vector<StoreError> failures;
  {
    std::lock_guard in_turn(*writing);
    failures = pending.write(project, *store, changed);
  }
  if (failures.empty()) return {};
  // `failures` isn't empty here, so both ends exist. With three failures, one is answered and the
  // other two are not reported to the caller.
  auto& failure = answer == Answer::FirstFailure ? failures.front() : failures.back();
  return std::unexpected(ProjectError{ProjectError::Store{std::move(failure)}});
}

SaveResult OpenProject::save(std::initializer_list<LibraryDocument> changed) {
  // The list's array outlives this call, so the span stays valid throughout.
  return save(std::span<const LibraryDocument>(changed.begin(), changed.size()));
}

ProjectService::ProjectService(kiv_events::EventBus events, std::shared_ptr<Lockdown> lockdown)
    : events_(std::move(events)), lockdown_(std::move(lockdown)) {}

ProjectLock ProjectService::lock() {
  return ProjectLock(mutex_, open_, poisoned_);
}

std::expected<void, ProjectError> ProjectService::open_project(std::shared_ptr<ProjectStore> store) {
  if (auto allowed = lockdown_->check("open project"); !allowed) {
    return std::unexpected(ProjectError{ProjectError::Refused{std::move(allowed.error())}});
  }
  // Read without the project lock: reading a library takes time, and the open one stays usable.
  auto loaded = store->load_show();
  if (!loaded) return std::unexpected(ProjectError{ProjectError::Store{std::move(loaded.error())}});
  Project project = std::move(*loaded);

  for (const auto& problem : project.problems) {
    kiv_shared::log::error(kTarget, "project problem",
                           {{"where_", problem.where_}, {"message", problem.message}});
  }
  kiv_shared::log::info(kTarget, "project opened",
                        {{"project", store->location()},
                         {"setlists", project.ordered_setlists(SetlistScope::Backstage).size()},
                         {"songs", project.songs.size()},
                         {"problems", project.problems.size()}});

  // Copied now because `project` is moved into the slot before the event needs the id.
  const auto show_id = project.show.id;
  std::optional<OpenProject> previous;
  {
    auto access = lock();
    // Moving out leaves the slot engaged with a moved-from library; `emplace` replaces it under
    // the same lock, so no other thread sees it. The new library gets its own `writing` mutex.
    previous = std::move(access.slot());
    access.slot().emplace(OpenProject{std::move(store), std::move(project), {}});
  }
  previous.reset();  // the old library and its store go without holding anyone up
  events_.publish(kiv_events::ShowOpened{show_id});
  return {};
}

void ProjectService::auto_save(const SaveResult& saved) {
  if (saved) {
    events_.publish(kiv_events::ProjectChanged{});
    return;
  }
  const auto reason = saved.error().text();
  kiv_shared::log::error(kTarget, "auto-save failed", {kiv_shared::log::Field::display("error", reason)});
  events_.publish(kiv_events::ProjectChanged{});
  events_.publish(kiv_events::ProjectSaveFailed{reason});
}

void ProjectService::save_unsaved() {
  auto access = lock();
  OpenProject* open = access.get();
  // With nothing pending, this returns without waiting for a write in progress.
  if (!open || open->pending.empty()) return;
  std::lock_guard in_turn(*open->writing);
  (void)open->pending.write(open->project, *open->store);
}

std::vector<UnsavedDocument> ProjectService::unsaved() {
  auto access = lock();
  const OpenProject* open = access.get();
  if (!open) return {};
  return open->pending.unsaved(open->project);
}

void ProjectService::let_go(const LibraryDocument& document, ReplacedFile file) {
  auto access = lock();
  OpenProject* open = access.get();
  if (!open) return;
  // Recorded before the deletion below, so a file whose document is already on disk goes in this
  // same call.
  open->pending.replaced(document, std::move(file));
  std::lock_guard in_turn(*open->writing);
  open->pending.delete_replaced(open->project, *open->store);
}

}  // namespace kiv_core
