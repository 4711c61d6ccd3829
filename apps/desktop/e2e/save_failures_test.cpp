// Saves that fail, on the real program: the library on a small file system of its own (a 24 MB
// tmpfs as XDG_DATA_HOME) filled to the last byte, or remounted read-only, while a musician
// renames a setlist, makes a new one, sets a marker and changes the routing. The page says which
// documents wait and why; the disk keeps the library as last saved, whole, with no temporary file
// left; once the disk takes writes again every change is on it within seconds and the alert goes;
// a restart shows every change. A close while the disk is still full asks first, and after
// "Close anyway" the next start opens the library as last saved.
//
// Mounting needs root (the CI runs as root, in a mount namespace of its own); elsewhere these
// journeys skip, saying so. The run's log and the web view's own storage are each on a small file
// system of their own: the log stays readable while the library's disk is full, and the web view
// keeps its storage open for writing, which would make the remount to read-only fail as busy.
//
// Figures (printed and kept in artifacts/desktop/figures.json, never asserted beyond the bounds the
// musician is promised): from the failed save to the alert on the page, and from the space freed
// (or the disk writable again) to every change on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/desktop/e2e/disks.hpp"
#include "apps/desktop/e2e/program_support.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;
using kiv_desktop::shell::testing::json_string;

namespace {

std::set<std::string> names_of_setlists(const kiv_core::Project& project) {
  std::set<std::string> out;
  for (const auto& [id, setlist] : project.setlists) out.insert(setlist.name);
  return out;
}

bool marker_labelled(const kiv_core::Project& project, const std::string& label) {
  for (const auto& [id, entry] : project.songs)
    for (const auto& marker : entry.song.markers.entries)
      if (marker.label == label) return true;
  return false;
}

// Every change of the journey, as the disk holds them.
bool every_change_on_disk(const Home& home) {
  const auto project = as_the_disk_holds(home);
  return project && project->problems.empty() &&
         names_of_setlists(*project) == std::set<std::string>{"Friday at the Roxy", "Saturday"} &&
         marker_labelled(*project, "Big chorus") && project->show.mixes.monitor_backing;
}

// The page's alert once it names everything the journey could not save.
bool alert_names_all(Page& page, const std::string& reason) {
  const auto alert = page.text("unsaved-changes");
  if (!alert) return false;
  for (const char* name : {"Friday at the Roxy", "Saturday", "Big Song", "the show settings"})
    if (alert->find(name) == std::string::npos) return false;
  return alert->find(reason) != std::string::npos;
}

}  // namespace

// A full disk, then a read-only one: each time the same edits, told, kept, then written.
TEST(SaveFailuresOnDisplay, EditsOnAFullOrReadOnlyDiskAreToldKeptWholeAndWrittenOnceItTakesThem) {
  if (const auto why = why_no_mounts()) GTEST_SKIP() << *why;
  for (const auto& c : kDiskTroubles) {
    SCOPED_TRACE(std::string("the disk ") + c.trouble);
    Home home;
    LibraryDisks disks;
    ASSERT_NO_FATAL_FAILURE(library_on_disks_of_its_own(home, disks));
    TmpfsDisk& data = *disks.data;

    Page page(home);
    const auto pid = page.start_program();
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
    ASSERT_TRUE(start_reads_kept(home)) << "the library's tracks were not read through";
    const auto library = asked(page, "library_snapshot");
    const std::string set = id_named(library["setlists"], "Set 1");
    const std::string song = id_named(library["songs"], "Big Song");
    ASSERT_FALSE(set.empty() || song.empty());
    const auto before = saved_documents(home.library());

    if (c.full()) {
      ASSERT_EQ(data.fill(), "");
    } else {
      ASSERT_EQ(data.read_only(true), "") << "the library's disk could not be made read-only";
    }

    // The rename, from the page: the time from its failed save (its answer) to the alert drawn.
    const auto told = page.page(R"(
        await s.invoke("setlist_rename", {setlist: )" +
                                json_string(set) + R"(, name: "Friday at the Roxy"});
        const failed = performance.now();
        const shown = () => document.querySelector('[data-testid="unsaved-changes"]');
        if (shown()) return 0;
        return await new Promise((resolve) => {
          const watch = new MutationObserver(() => {
            if (!shown()) return;
            watch.disconnect();
            resolve(performance.now() - failed);
          });
          watch.observe(document.body, {childList: true, subtree: true, characterData: true});
          setTimeout(() => resolve(-1), 10000);
        });)");
    ASSERT_TRUE(told.has_value()) << told.error();
    const double alert_ms = std::stod(*told);
    ASSERT_GE(alert_ms, 0) << "no alert within 10 s of the failed save";
    keep(std::string("a failed save to the alert on the page, the disk ") + c.trouble + " (ms)", alert_ms);
    // Within a second, as the musician is promised; twice that before a busy machine fails the test.
    EXPECT_LT(alert_ms, 2000);

    asked(page, "setlist_create", R"({"name": "Saturday"})");
    asked(page, "song_marker_add",
          R"({"id": )" + json_string(song) +
              R"(, "position": 48000, "kind": "chorus", "label": "Big chorus"})");
    asked(page, "set_monitor_include", R"({"role": "backing", "included": true})");
    // Each answered as made, and the page shows each of them.
    const auto now = asked(page, "library_snapshot");
    EXPECT_FALSE(id_named(now["setlists"], "Friday at the Roxy").empty());
    EXPECT_FALSE(id_named(now["setlists"], "Saturday").empty());
    EXPECT_TRUE(comes_true_within(10s, [&] { return alert_names_all(page, c.reason); }))
        << "the alert reads: " << page.text("unsaved-changes").value_or("<none>");
    const auto body = page.page("return document.body.innerText;");
    EXPECT_EQ(body.value_or("").find("os error"), std::string::npos) << "the system's text stays in the log";

    // The disk as last saved: unchanged, whole, and nothing half-written.
    EXPECT_EQ(saved_documents(home.library()), before);
    EXPECT_EQ(temp_files_in(home.library()), std::vector<std::string>{});
    const auto kept = as_the_disk_holds(home);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->problems.empty());
    EXPECT_EQ(names_of_setlists(*kept), std::set<std::string>{"Set 1"});

    // The disk takes writes again: within a few seconds every change is on it, and the alert goes.
    const auto mended = std::chrono::steady_clock::now();
    if (c.full()) {
      data.free_space();
    } else {
      ASSERT_EQ(data.read_only(false), "");
    }
    EXPECT_TRUE(comes_true_within(10s, [&] { return every_change_on_disk(home); }));
    const double written_ms = ms_since(mended);
    keep(std::string("the disk ") + c.trouble + " no more to every change on disk (ms)", written_ms);
    EXPECT_TRUE(comes_true_within(10s, [&] { return !page.text("unsaved-changes").has_value(); }))
        << "the alert still reads: " << page.text("unsaved-changes").value_or("<none>");
    EXPECT_EQ(temp_files_in(home.library()), std::vector<std::string>{});
    EXPECT_TRUE(home.wait_for_log("a change that could not be saved is on disk now", 1s));

    ASSERT_TRUE(close_like_the_desktop(*pid));
    EXPECT_TRUE(comes_true_within(20s, [&] { return process_gone(*pid); }));
    page.end_session();

    // A new start shows every change.
    Page again(home);
    const auto second = again.start_program();
    ASSERT_TRUE(second.has_value());
    const auto reopened = asked(again, "library_snapshot");
    EXPECT_FALSE(id_named(reopened["setlists"], "Friday at the Roxy").empty());
    EXPECT_FALSE(id_named(reopened["setlists"], "Saturday").empty());
    EXPECT_TRUE(id_named(reopened["setlists"], "Set 1").empty());
    EXPECT_TRUE(asked(again, "outputs_snapshot")["monitorBacking"].boolean());
    bool marker = false;
    for (int i = 0; i < reopened["songs"].length(); ++i) {
      const auto markers = reopened["songs"][i]["markers"];
      for (int m = 0; m < markers.length(); ++m) marker = marker || markers[m]["label"].str() == "Big chorus";
    }
    EXPECT_TRUE(marker) << "the marker set while the disk was " << c.trouble;
    again.end_session();
    // Gone before its disks are: nothing of it writes into a home that went.
    EXPECT_TRUE(comes_true_within(20s, [&] { return process_gone(*second); }));
  }
}

// The program ended while the disk is still full, by the window's close button or from outside
// (SIGTERM, as a log-out ends it): the close asks first, and after "Close anyway" ends; the end
// from outside asks nothing. Either way the end tries once more, the log names each document left
// unsaved, and the next start opens the library as last saved, whole.
TEST(SaveFailuresOnDisplay, AnEndWhileTheDiskIsFullAsksOrTriesOnceMoreAndLeavesTheLibraryAsLastSaved) {
  if (const auto why = why_no_mounts()) GTEST_SKIP() << *why;
  for (const bool from_outside : {false, true}) {
    SCOPED_TRACE(from_outside ? "ended by SIGTERM" : "closed by its close button");
    Home home;
    LibraryDisks disks;
    // The crash-recovery snapshot, which the clean close removes, on a file system of its own too:
    // its removal must not free the bytes the end's last try would write with.
    ASSERT_NO_FATAL_FAILURE(library_on_disks_of_its_own(home, disks, true));
    TmpfsDisk& data = *disks.data;
    Page page(home);
    const auto pid = page.start_program();
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
    ASSERT_TRUE(start_reads_kept(home)) << "the library's tracks were not read through";
    const std::string set = id_named(asked(page, "library_snapshot")["setlists"], "Set 1");
    const auto last_saved = saved_documents(home.library());
    ASSERT_EQ(data.fill(), "");
    asked(page, "setlist_rename",
          R"({"setlist": )" + json_string(set) + R"(, "name": "Friday at the Roxy"})");
    asked(page, "setlist_create", R"({"name": "Saturday"})");
    ASSERT_TRUE(comes_true_within(10s, [&] { return page.text("unsaved-changes").has_value(); }));

    if (from_outside) {
      ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    } else {
      // The close button: the window stays, and asks.
      ASSERT_TRUE(close_like_the_desktop(*pid));
      ASSERT_TRUE(comes_true_within(10s, [&] { return window_titled_shown(*pid, "Unsaved changes"); }))
          << "no question was asked";
      EXPECT_FALSE(process_gone(*pid));
      EXPECT_TRUE(home.wait_for_log("the window was asked to close while changes could not be saved", 1s));
      // "Close anyway", by its key.
      ASSERT_TRUE(press_alt_key_in_window_titled(*pid, "Unsaved changes", "c"));
    }
    ASSERT_TRUE(comes_true_within(20s, [&] { return process_gone(*pid); })) << "the program did not end";
    page.end_session();
    const auto log = home.wait_for_log("a change could not be saved before the program ended", 1s);
    ASSERT_TRUE(log.has_value()) << "the log does not name what was left";
    std::set<std::string> left;
    std::istringstream lines(*log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("a change could not be saved before the program ended") == std::string::npos) continue;
      for (const char* name : {"Friday at the Roxy", "Saturday", "the show settings"})
        if (line.find(std::string("document=\"") + name + "\"") != std::string::npos) left.insert(name);
    }
    EXPECT_EQ(left, (std::set<std::string>{"Friday at the Roxy", "Saturday", "the show settings"})) << *log;
    EXPECT_NE(log->find(from_outside ? "the program was asked to end signal=15"
                                     : "the musician chose to close with changes that could not be saved"),
              std::string::npos)
        << *log;

    // The library as last saved, whole; nothing half-written.
    data.free_space();
    EXPECT_EQ(saved_documents(home.library()), last_saved);
    EXPECT_EQ(temp_files_in(home.library()), std::vector<std::string>{});
    Page again(home);
    const auto second = again.start_program();
    ASSERT_TRUE(second.has_value());
    const auto reopened = asked(again, "library_snapshot");
    EXPECT_FALSE(id_named(reopened["setlists"], "Set 1").empty());
    EXPECT_EQ(reopened["setlists"].length(), 1);
    EXPECT_EQ(reopened["problems"].length(), 0);
    again.end_session();
    EXPECT_TRUE(comes_true_within(20s, [&] { return process_gone(*second); }));
  }
}
