#include "desktop/startup/drops.hpp"

#include "desktop/library/import.hpp"
#include "desktop/state.hpp"
#include "events/event.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
constexpr std::string_view kTarget = "kiv_desktop::drops";

std::string joined(const std::vector<std::string>& parts, std::string_view between = ", ") {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += between;
    out += part;
  }
  return out;
}

}  // namespace

void report_refused_drop(AppState& state, std::string_view reason) {
  log::warn(kTarget, "a drop was refused", {{"reason", reason}});
  state.engine->events().publish(kiv_events::CommandRejected{"Add audio", std::string(reason)});
}

void on_files_dropped(AppState& state, const std::vector<std::filesystem::path>& paths) {
  log::info(kTarget, "files dropped on the window", {{"files", paths.size()}});
  // Without a library nothing can take the files: the reason is the library's, in full.
  if (!state.library()) {
    const auto failure = state.library_failure();
    report_refused_drop(state, failure ? "the library could not be opened: " + *failure
                                       : std::string("the library is not open"));
    return;
  }
  const auto setlist = state.playback->snapshot().setlist;
  if (!setlist) {
    report_refused_drop(state, "there is no setlist to add these to");
    return;
  }
  auto imported = import_files(state, *setlist, paths);
  if (!imported) {
    report_refused_drop(state, imported.error());
  } else if (imported->added == 0) {
    report_refused_drop(state,
                        "nothing there is audio this build can play (" + joined(imported->skipped) + ")");
  } else if (!imported->skipped.empty() || !imported->problems.empty()) {
    // What the files brought (a damaged stretch, a file that cannot be read past a point) is told in
    // the words the import's answer gives it: the page shows one message for a drop, so all of it.
    std::vector<std::string> told;
    if (!imported->skipped.empty()) told.push_back("skipped " + joined(imported->skipped));
    told.insert(told.end(), imported->problems.begin(), imported->problems.end());
    report_refused_drop(state, joined(told, ". "));
  }
}

}  // namespace kiv_desktop
