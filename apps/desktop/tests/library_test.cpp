// Anchoring the transport to the library's own setlists when the library opens.
#include "desktop/library/anchor.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "core/model/setlist.hpp"

namespace kiv_desktop {
namespace {

using kiv_core::Setlist;
using kiv_core::SetlistScope;
using kiv_shared::SetlistId;

// Compared whole with the logged line, so the text must match the program's message to the letter.
constexpr std::string_view kRepair = "the transport was pointed at a setlist from CORVEN's pool; repairing";
constexpr std::string_view kNothing = "no setlist to anchor the transport to";

// Each test shapes `library.project` first, then opens it with `open_library()`, moves the
// transport if it needs to, and calls `seed`. Once the library is open, changes go through
// `state().project` instead.
class TransportAnchoring : public desktop_testing::HeadlessApp {
 public:
  // A library with no setlist of its own: only the practice setlist Drills.
  SetlistId practice_only() {
    // The setlists, their scopes and the stored order are keyed by the same ids, so they are
    // emptied together; clearing one alone would leave ids that name nothing.
    library.project.setlists.clear();
    library.project.setlist_scope.clear();
    library.project.show.setlist_order.clear();
    return library.project.insert_setlist(Setlist{SetlistId::generate(), "Drills", "", false, {}},
                                          SetlistScope::Practice);
  }
  std::optional<SetlistId> held() { return state().engine->transport()->snapshot().setlist; }
  std::vector<std::string> library_lines() {
    std::vector<std::string> out;
    // Filtered by target and not by level, so an unexpected line of any level from the library
    // makes the exact comparisons fail.
    for (const auto& e : log->events()) {
      if (e.target == "kiv_desktop::library") out.push_back(e.message);
    }
    return out;
  }
  std::vector<std::string> setlist_names() {
    std::vector<std::string> out;
    // The listing hands out references into the project, so the names are copied while the lock is
    // held.
    auto access = state().project->lock();
    for (const auto& s : access->project.ordered_setlists(SetlistScope::Backstage))
      out.push_back(s.get().name);
    return out;
  }
};

TEST_F(TransportAnchoring, ANewLibraryGetsSetOneAndTheTransportIsPutOnIt) {
  practice_only();
  open_library();
  // Drops the events of the opening, so that `names.front()` below is the first event `seed`
  // causes.
  drain();
  ASSERT_TRUE(seed(state()).has_value());
  EXPECT_EQ(setlist_names(), (std::vector<std::string>{"Set 1"}));
  EXPECT_EQ(held(), first_setlist(state()));
  const auto names = drain_names();
  EXPECT_EQ(names.front(), "ProjectChanged");
  EXPECT_NE(std::find(names.begin(), names.end(), "SetlistSelected"), names.end());
  EXPECT_TRUE(library_lines().empty());  // the transport held no setlist: nothing to repair
}

TEST_F(TransportAnchoring, ATransportOnAPracticeSetlistIsRepairedWithAWarning) {
  const SetlistId drills = practice_only();
  open_library();
  ASSERT_TRUE(state().engine->transport()->select_setlist(drills).has_value());
  ASSERT_TRUE(seed(state()).has_value());
  // Drills does not count as a setlist of the library, so Set 1 is created before the transport is
  // moved.
  EXPECT_EQ(setlist_names(), (std::vector<std::string>{"Set 1"}));
  EXPECT_EQ(held(), first_setlist(state()));
  EXPECT_EQ(library_lines(), (std::vector<std::string>{std::string(kRepair)}));
}

TEST_F(TransportAnchoring, ATransportOnOneOfTheLibrarysSetlistsIsLeftAlone) {
  // Encore stands behind Main, so a `seed` that simply chose the first setlist would fail the
  // check on `held()`.
  const SetlistId encore = library.project.insert_setlist(
      Setlist{SetlistId::generate(), "Encore", "", false, {}}, SetlistScope::Backstage);
  open_library();
  ASSERT_TRUE(state().engine->transport()->select_setlist(encore).has_value());
  drain();
  ASSERT_TRUE(seed(state()).has_value());
  EXPECT_EQ(held(), encore);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(library_lines().empty());
  EXPECT_EQ(setlist_names(), (std::vector<std::string>{"Main", "Encore"}));
}

TEST_F(TransportAnchoring, ASetlistTheLibraryNoLongerHasIsRepairedLikeAPracticeOne) {
  const SetlistId gone = library.project.insert_setlist(Setlist{SetlistId::generate(), "Gone", "", false, {}},
                                                        SetlistScope::Backstage);
  open_library();
  ASSERT_TRUE(state().engine->transport()->select_setlist(gone).has_value());
  // Deleted after it was selected, so the transport still holds an id the project no longer knows
  // when `seed` runs.
  ASSERT_TRUE(state().project->delete_setlist(gone).has_value());
  ASSERT_TRUE(seed(state()).has_value());
  EXPECT_EQ(held(), library.main);
  EXPECT_EQ(library_lines(), (std::vector<std::string>{std::string(kRepair)}));
}

TEST_F(TransportAnchoring, TheFirstSetlistIsTheFirstOfTheStoredOrderElseTheLowestId) {
  library.project.setlists.clear();
  library.project.setlist_scope.clear();
  library.project.show.setlist_order.clear();
  // Ids start as all zero bytes: `low` ends in 01 and `high` begins with F0, so `low` sorts first
  // although it is inserted second.
  SetlistId low{}, high{};
  low.uuid.bytes[15] = 1;
  high.uuid.bytes[0] = 0xF0;
  library.project.insert_setlist(Setlist{high, "High", "", false, {}}, SetlistScope::Backstage);
  library.project.insert_setlist(Setlist{low, "Low", "", false, {}}, SetlistScope::Backstage);
  SetlistId drills{};  // lower than both, but practice: never first
  library.project.insert_setlist(Setlist{drills, "Drills", "", false, {}}, SetlistScope::Practice);
  // Only the second is named in the stored order, behind a practice id and one that names nothing.
  library.project.show.setlist_order = {drills, SetlistId::generate(), high};
  open_library();
  // Drills is passed over for its scope and the generated id for having no setlist, which leaves
  // High, ahead of the lower id that the order does not name.
  EXPECT_EQ(first_setlist(state()), high);

  // With none of them named, the lowest id comes first.
  {
    // The braces let the lock go before `first_setlist` is called again.
    auto access = state().project->lock();
    access->project.show.setlist_order.clear();
  }
  EXPECT_EQ(first_setlist(state()), low);
}

TEST_F(TransportAnchoring, NoProjectOpenCreatesNothingAndSucceeds) {
  EXPECT_FALSE(first_setlist(state()).has_value());
  // Having no project is not an error: `seed` succeeds, and the logged line alone tells that
  // nothing was anchored.
  ASSERT_TRUE(seed(state()).has_value());
  EXPECT_EQ(library_lines(), (std::vector<std::string>{std::string(kNothing)}));
  EXPECT_FALSE(held().has_value());
}

TEST_F(TransportAnchoring, InShowModeAnEmptyLibraryAnswersTheRefusalAndTheTransportIsUntouched) {
  practice_only();
  open_library();
  // The mode changes only after the opening, so the refusal comes from `seed` trying to create Set
  // 1, and `seed` returns before it selects anything.
  ASSERT_EQ(ok("set_mode", R"({"mode":"show"})"), "null");
  auto seeded = seed(state());
  ASSERT_FALSE(seeded.has_value());
  EXPECT_EQ(seeded.error(), "create setlist is locked because Show Mode is active");
  EXPECT_FALSE(held().has_value());
  EXPECT_TRUE(setlist_names().empty());
}

TEST_F(TransportAnchoring, AFailedSaveOfSetOneDoesNotStopTheAnchoring) {
  practice_only();
  open_library();
  // Set after the opening, so it is the save of Set 1 that fails. The setlist stays in the open
  // project and can still be selected; the failure is told by the `ProjectSaveFailed` event, not
  // by the result of `seed`.
  store->fail(teska_testing::MemoryProjectStore::Op::SaveSetlist,
              kiv_core::StoreError{kiv_core::StoreError::Other{"disk full"}});
  drain();
  ASSERT_TRUE(seed(state()).has_value());
  EXPECT_EQ(setlist_names(), (std::vector<std::string>{"Set 1"}));
  EXPECT_EQ(held(), first_setlist(state()));
  const auto names = drain_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "ProjectSaveFailed"), names.end());
}

}  // namespace
}  // namespace kiv_desktop
