/*
 * Checks how a project orders its setlists and songs, handles lines whose song is gone, deletes
 * and inserts setlists, and works out a setlist's length in frames and in seconds. The helpers
 * write straight into the project's maps under ids whose first byte is chosen, so a test can
 * predict id order and can hold setlists that no stored order mentions. Apart from the id matching
 * test, which needs no project, the tests fill a fresh Project and compare what its methods return
 * with literal lists or numbers.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/model/project.hpp"

namespace {

using kiv_core::Project;
using kiv_core::Setlist;
using kiv_core::SetlistEntry;
using kiv_core::SetlistScope;
using kiv_core::Song;
using kiv_core::SongEntry;
using kiv_shared::Frames;
using kiv_shared::RelativePath;
using kiv_shared::SetlistEntryId;
using kiv_shared::SetlistId;
using kiv_shared::SongId;

// Dereferences the parse result without a check, so the text must be one that parses as a relative
// path.
RelativePath path(std::string_view text) {
  return *RelativePath::parse(text);
}

// Ids whose order is known: the first byte decides.
template <class Id>
Id id_with_first_byte(std::uint8_t first) {
  // The rest of the id stays as generated, so give two ids different first bytes whenever a test
  // depends on their order.
  auto id = Id::generate();
  id.uuid.bytes[0] = first;
  return id;
}

// Fills the two maps directly and leaves both stored orders in show alone, unlike insert_setlist,
// so a test can have setlists that stand in no order. Songs are not looked up, so a line may name
// a song the project does not hold.
SetlistId add_setlist(Project& p, std::uint8_t first, std::string name, SetlistScope scope,
                      std::vector<SongId> songs = {}) {
  Setlist s{id_with_first_byte<SetlistId>(first), std::move(name), "", false, {}};
  for (const auto& song : songs)
    s.entries.push_back(SetlistEntry{SetlistEntryId::generate(), song, std::nullopt, "", {}});
  // Copied before the move below, since s must not be read for its id afterwards.
  const auto id = s.id;
  p.setlists.emplace(id, std::move(s));
  p.setlist_scope.emplace(id, scope);
  return id;
}

SongId add_song(Project& p, std::uint8_t first, std::string name, std::string artist, std::string folder,
                std::optional<std::uint64_t> duration = std::nullopt) {
  auto song = Song::create(std::move(name));
  song.id = id_with_first_byte<SongId>(first);
  song.artist = std::move(artist);
  // Left unset when no duration is given, which the length tests use as a song that was never
  // measured.
  if (duration) song.duration = Frames{*duration};
  const auto id = song.id;
  p.songs.emplace(id, SongEntry{path(folder), std::move(song)});
  return id;
}

// The list refers to setlists inside the project, so it has to be read while they are still there.
std::vector<std::string> names(const std::vector<std::reference_wrapper<const Setlist>>& list) {
  std::vector<std::string> out;
  for (const Setlist& s : list) out.push_back(s.name);
  return out;
}

TEST(ProjectMatchIds, KeepsTheStoredOrderForgetsTheGoneAndAppendsTheNew) {
  // x is never among the present ids, so it plays the setlist that has gone.
  const auto a = id_with_first_byte<SetlistId>(1), b = id_with_first_byte<SetlistId>(2),
             c = id_with_first_byte<SetlistId>(3), x = id_with_first_byte<SetlistId>(9);
  // x is dropped because it is not present, b and a keep their stored order, and c, present but
  // not stored, goes last.
  EXPECT_EQ(Project::match_ids<SetlistId>({b, x, a}, {a, b, c}), (std::vector<SetlistId>{b, a, c}));
  // An id stored twice stands twice; new ids follow in present order.
  EXPECT_EQ(Project::match_ids<SetlistId>({c, a, x, a}, {a, b, c}), (std::vector<SetlistId>{c, a, a, b}));
  // With nothing stored, the present order is kept as given, here c before a, and is not sorted by
  // id.
  EXPECT_EQ(Project::match_ids<SetlistId>({}, {c, a}), (std::vector<SetlistId>{c, a}));
  EXPECT_TRUE(Project::match_ids<SetlistId>({a, b}, {}).empty());
}

TEST(ProjectOrderedSetlists, StoredOrderFirstThenUnorderedInIdOrderAndNeverTheOtherFamily) {
  Project p;
  // The two ordered setlists have higher first bytes (0x40, 0x50) than the two unordered ones
  // (0x10, 0x30), so sorting everything by id would put the wrong pair first.
  const auto late = add_setlist(p, 0x50, "Late", SetlistScope::Backstage);
  add_setlist(p, 0x30, "Unordered B", SetlistScope::Backstage);
  add_setlist(p, 0x10, "Unordered A", SetlistScope::Backstage);
  const auto early = add_setlist(p, 0x40, "Early", SetlistScope::Backstage);
  const auto drills = add_setlist(p, 0x20, "Drills", SetlistScope::Practice);
  const auto scales = add_setlist(p, 0x05, "Scales", SetlistScope::Practice);
  p.show.setlist_order = {early, drills, late};  // a Practice id in the Backstage order is ignored
  p.show.practice_setlist_order = {drills};

  EXPECT_EQ(names(p.ordered_setlists(SetlistScope::Backstage)),
            (std::vector<std::string>{"Early", "Late", "Unordered A", "Unordered B"}));
  EXPECT_EQ(names(p.ordered_setlists(SetlistScope::Practice)),
            (std::vector<std::string>{"Drills", "Scales"}));
  // The order passed in is used in place of the stored one: scales leads, and drills, which it
  // does not mention, is appended.
  EXPECT_EQ(names(p.ordered_setlists(SetlistScope::Practice, {scales})),
            (std::vector<std::string>{"Scales", "Drills"}));
}

TEST(ProjectSongsSorted, ByLowerCasedNameThenArtistThenFolderThenId) {
  Project p;
  add_song(p, 0x01, "b", "", "b");
  add_song(p, 0x02, "a", "Zed", "a-2");
  add_song(p, 0x03, "A", "Abe", "a-1");
  add_song(p, 0x04, "a", "Abe", "a-0");  // same name and artist as 0x03 after lower-casing: folder decides
  add_song(p, 0x05, "\u00c9t\u00e9", "", "ete");  // "été" sorts after ASCII by bytes
  add_song(p, 0x06, "Same", "X", "same");
  add_song(p, 0x07, "same", "X", "same");  // equal keys keep id order
  add_song(p, 0x08, "abe", "x", "abe");
  add_song(p, 0x09, "ABE", "X", "abe");  // artist compared as stored: "X" before "x"
  add_song(p, 0x0a, "\u00e9tude", "", "etude");  // "étude" before "été" only when "É" is lowered too

  std::vector<std::uint8_t> order;
  for (const SongEntry& e : p.songs_sorted()) order.push_back(e.song.id.uuid.bytes[0]);
  // The songs named "a" lead: Abe before Zed, and folder a-0 before a-1, giving 04, 03, 02. Then
  // come "abe" with artist X before x (09, 08), "b" (01) and the equal pair in id order (06, 07).
  // The accented names end the list, the one with a plain u as its third letter before the one
  // with another accented letter there.
  EXPECT_EQ(order, (std::vector<std::uint8_t>{0x04, 0x03, 0x02, 0x09, 0x08, 0x01, 0x06, 0x07, 0x0a, 0x05}));
}

TEST(ProjectSetlistLines, EachLineWithItsSongOrNoneWhenTheSongIsGone) {
  Project p;
  const auto a = add_song(p, 1, "A", "", "a");
  const auto gone = id_with_first_byte<SongId>(2);
  // gone is never added to the project, and a stands twice to show that a repeated song keeps a
  // line for each place.
  const auto list = add_setlist(p, 1, "Main", SetlistScope::Backstage, {a, gone, a});
  const auto lines = p.setlist_lines(list);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].song, p.find_song(a));
  EXPECT_EQ(lines[1].entry->song, gone);
  EXPECT_EQ(lines[1].song, nullptr);
  // Compares addresses: a line points at the project's own entry, not at a copy, so it is good
  // only while those entries stay put.
  EXPECT_EQ(lines[2].entry, &p.setlists.at(list).entries[2]);
  EXPECT_TRUE(p.setlist_lines(id_with_first_byte<SetlistId>(9)).empty());
}

TEST(ProjectDanglingLines, SetlistsInIdOrderLinesInLineOrder) {
  Project p;
  const auto a = add_song(p, 1, "A", "", "a");
  // g2 has a smaller first byte than g1, and Later is added before First, so neither sorting by
  // song nor insertion order gives the expected list. g2 is reported once for each setlist that
  // names it.
  const auto g1 = id_with_first_byte<SongId>(0x20), g2 = id_with_first_byte<SongId>(0x10);
  const auto later = add_setlist(p, 0x90, "Later", SetlistScope::Backstage, {g2});
  const auto first = add_setlist(p, 0x10, "First", SetlistScope::Practice, {g1, a, g2});
  using Pair = std::pair<SetlistId, SongId>;
  EXPECT_EQ(p.dangling_lines(), (std::vector<Pair>{{first, g1}, {first, g2}, {later, g2}}));
}

TEST(ProjectDeleteSetlist, RemovesEveryReferenceAndCleansOrdersEvenForAnUnknownId) {
  Project p;
  const auto a = add_setlist(p, 1, "A", SetlistScope::Backstage);
  const auto b = add_setlist(p, 2, "B", SetlistScope::Backstage);
  const auto c = add_setlist(p, 3, "C", SetlistScope::Backstage);
  // b stands twice in one order and once in the other family's, so removing just the first match
  // would not be enough.
  p.show.setlist_order = {c, b, a, b};
  p.show.practice_setlist_order = {b};
  auto removed = p.delete_setlist(b);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->name, "B");
  EXPECT_EQ(p.show.setlist_order, (std::vector<SetlistId>{c, a}));
  EXPECT_TRUE(p.show.practice_setlist_order.empty());
  EXPECT_FALSE(p.setlist_scope.contains(b));
  EXPECT_FALSE(p.setlists.contains(b));

  // An order can hold an id with no setlist behind it. Deleting that id returns nothing but still
  // takes it out of the order.
  const auto stale = id_with_first_byte<SetlistId>(7);
  p.show.setlist_order.push_back(stale);
  EXPECT_FALSE(p.delete_setlist(stale));
  EXPECT_EQ(p.show.setlist_order, (std::vector<SetlistId>{c, a}));
}

TEST(ProjectInsertSetlist, StoresReplacesAndAppendsToItsFamilysOrderOnce) {
  Project p;
  const auto main = p.insert_setlist(Setlist{id_with_first_byte<SetlistId>(5), "Main", "", false, {}},
                                     SetlistScope::Backstage);
  const auto drills = p.insert_setlist(Setlist{id_with_first_byte<SetlistId>(1), "Drills", "", false, {}},
                                       SetlistScope::Practice);
  // Reusing an id replaces the setlist and must not append the id again, so the order stays
  // {main}.
  p.insert_setlist(Setlist{main, "Main v2", "", false, {}}, SetlistScope::Backstage);
  EXPECT_EQ(p.setlists.at(main).name, "Main v2");
  EXPECT_EQ(p.show.setlist_order, std::vector<SetlistId>{main});
  EXPECT_EQ(p.show.practice_setlist_order, std::vector<SetlistId>{drills});
  EXPECT_EQ(p.setlist_scope.at(drills), SetlistScope::Practice);
}

TEST(ProjectSetlistFrames, SumsLineDurationsSaturatingOrNoneWhenUnknown) {
  Project p;
  const auto a = add_song(p, 1, "A", "", "a", 1000);
  const auto b = add_song(p, 2, "B", "", "b", 250);
  const auto unmeasured = add_song(p, 3, "C", "", "c");
  // Ten below the largest count, so adding the 1000 frames of a would wrap round if the sum were
  // not held at the maximum.
  const auto huge = add_song(p, 4, "D", "", "d", std::numeric_limits<std::uint64_t>::max() - 10);
  const auto gone = id_with_first_byte<SongId>(9);

  // A song counts once for each line it is on: 1000 + 250 + 1000 = 2250.
  EXPECT_EQ(p.setlist_frames(add_setlist(p, 1, "twice", SetlistScope::Backstage, {a, b, a})), Frames{2250});
  // No lines means a known length of zero, while one unmeasured or missing song makes the whole
  // length unknown instead of giving a partial sum.
  EXPECT_EQ(p.setlist_frames(add_setlist(p, 2, "empty", SetlistScope::Backstage)), Frames{0});
  EXPECT_EQ(p.setlist_frames(add_setlist(p, 3, "unmeasured", SetlistScope::Backstage, {a, unmeasured})),
            std::nullopt);
  EXPECT_EQ(p.setlist_frames(add_setlist(p, 4, "missing", SetlistScope::Backstage, {gone, a})), std::nullopt);
  EXPECT_EQ(p.setlist_frames(add_setlist(p, 5, "overflow", SetlistScope::Practice, {huge, a, b})),
            Frames{std::numeric_limits<std::uint64_t>::max()});
  EXPECT_EQ(p.setlist_frames(id_with_first_byte<SetlistId>(0x77)), std::nullopt);
}

}  // namespace

namespace {

SongId add_song_at(Project& p, std::uint8_t first, std::uint64_t frames, std::optional<std::uint32_t> rate) {
  const auto id = add_song(p, first, "S", "", "s" + std::to_string(first), frames);
  // Set on the stored song because add_song takes no rate.
  p.songs.at(id).song.sample_rate = rate;
  return id;
}

TEST(ProjectSetlistSeconds, EachLineCountsAtItsOwnSongsRateAndOneRateGivesFramesOverThatRate) {
  Project p;
  const auto a48 = add_song_at(p, 1, 480000, 48000);
  const auto b48 = add_song_at(p, 2, 960000, 48000);
  const auto c44 = add_song_at(p, 3, 441000, 44100);
  const auto unrated = add_song_at(p, 4, 48000, std::nullopt);
  const auto odd1 = add_song_at(p, 5, 1, 44100);
  const auto odd2 = add_song_at(p, 6, 2, 44100);
  const auto huge = add_song_at(p, 7, std::numeric_limits<std::uint64_t>::max() - 10, 48000);
  const auto unmeasured = add_song(p, 8, "U", "", "u");
  const auto gone = id_with_first_byte<SongId>(0x99);
  // A double cannot hold this count exactly, so the expected value starts from the converted
  // count.
  constexpr double kMost = static_cast<double>(std::numeric_limits<std::uint64_t>::max());

  struct Case {
    const char* name;
    std::vector<SongId> songs;
    std::optional<double> seconds;
  };
  // 480000 and 960000 frames at 48000 are 10 s and 20 s. The unrated song's 48000 frames take the
  // rate of the song after it, adding 1 s to 20 s. The odd songs total 1 + 2 + 1 = 4 frames,
  // divided once, because dividing line by line could round differently.
  const Case cases[] = {
      {"one rate", {a48, b48}, 30.0},
      // Mixed rates: 10 s at 48 kHz and 10 s at 44.1 kHz, not 921000 frames over 48000.
      {"mixed rates", {a48, c44}, 20.0},
      {"mixed rates, other order", {c44, a48}, 20.0},
      // A song whose rate is not known counts at the first known rate of the set.
      {"an unrated song", {unrated, b48}, 21.0},
      {"no rate at all", {unrated, unrated}, std::nullopt},
      {"one rate, to the bit", {odd1, odd2, odd1}, 4.0 / 44100.0},
      {"held at the largest count", {huge, a48}, kMost / 48000.0},
      {"unmeasured", {a48, unmeasured}, std::nullopt},
      {"missing", {a48, gone}, std::nullopt},
      {"no lines", {}, std::nullopt},
  };
  std::uint8_t first = 0x10;
  for (const auto& c : cases) {
    const auto setlist = add_setlist(p, first++, c.name, SetlistScope::Backstage, c.songs);
    // Compared exactly, with no tolerance, so the order of the floating-point steps matters.
    EXPECT_EQ(p.setlist_seconds(setlist), c.seconds) << c.name;
  }
  EXPECT_EQ(p.setlist_seconds(id_with_first_byte<SetlistId>(0x77)), std::nullopt);
}

}  // namespace
