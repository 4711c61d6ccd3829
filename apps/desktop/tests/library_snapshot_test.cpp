// The library view: `library_snapshot` on a real library folder holding every kind of thing it can
// show, answered exactly as the committed reference file says (the front end's preview backend is
// checked against the same file), in the orders and with the values the view promises.
//
// The reference is rewritten, instead of compared, when TESKA_UPDATE_REFERENCE=1.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "apps/desktop/tests/library_folder.hpp"
#include "apps/desktop/tests/reference.hpp"
#include "desktop/commands/library_view.hpp"
#include "project/song_document.hpp"
#include "shared/json.hpp"

namespace kiv_desktop {
namespace {

namespace fs = std::filesystem;
using namespace kiv_core;
using desktop_testing::expect_reference;
using desktop_testing::id_text;
using fixtures::id;
using fixtures::path;
using kiv_shared::Frames;
using kiv_shared::TrackRole;

Song song(unsigned n, std::string name, std::string artist = "") {
  Song s;
  s.id = id<kiv_shared::SongId>(n);
  s.name = std::move(name);
  s.artist = std::move(artist);
  return s;
}

void measured(Song& s, std::uint64_t frames, std::uint32_t rate) {
  s.duration = Frames{frames};
  s.sample_rate = rate;
}

void role(Song& s, TrackRole r, unsigned asset, std::string_view file,
          kiv_shared::Timestamp at = 1700000000000) {
  s.audio.insert_or_assign(
      r, AudioAsset{id<kiv_shared::AssetId>(asset), path(file), at, std::nullopt, std::nullopt});
}

VideoAsset video(unsigned asset, std::string_view file, VideoShape shape) {
  return VideoAsset{id<kiv_shared::AssetId>(asset), path(file), 1700000000500, std::move(shape)};
}

VideoShape shape(std::optional<std::uint32_t> w, std::optional<std::uint32_t> h,
                 std::optional<FrameRate> rate, std::optional<std::string> codec) {
  return VideoShape{w, h, rate, std::move(codec)};
}

SetlistEntry line(unsigned n, unsigned song, std::optional<ColorLabel> color = std::nullopt,
                  std::string notes = "") {
  return SetlistEntry{
      id<kiv_shared::SetlistEntryId>(n), id<kiv_shared::SongId>(song), color, std::move(notes), {}};
}

// Every kind of thing the view shows, with fixed ids and times.
Project every_kind_of_thing() {
  Project p;
  p.show.id = id<kiv_shared::ShowId>(0xF0);
  p.show.name = "Library";

  // Songs. Measured at 48 kHz: Opener 10 s, Ballad 20 s; Hymn 10 s at 44.1 kHz.
  Song opener = song(0x01, "Opener", "The Band");
  opener.notes = "Count in: 4.\nWatch the drummer.\n";
  role(opener, TrackRole::Backing, 0x81, "assets/Opener Mix.wav");
  role(opener, TrackRole::Click, 0x82, "assets/click.wav", 0);
  measured(opener, 480000, 48000);
  opener.pins.insert(Pin{id<kiv_shared::PinId>(0x91), Frames{24000}, "breathe"});
  opener.pins.insert(Pin{id<kiv_shared::PinId>(0x92), Frames{24000}, "look up \"now\""});
  opener.markers.insert_at(Marker{id<kiv_shared::MarkerId>(0xA1), Frames{0}, MarkerKind::Intro, "Intro"});
  opener.markers.insert_at(
      Marker{id<kiv_shared::MarkerId>(0xA2), Frames{96000}, MarkerKind::Other, "Marker"});
  opener.timeline.insert(
      TimelineEvent{id<kiv_shared::TimelineEventId>(0xB1), Frames{96000},
                    DeviceSignalCue{id<kiv_shared::DeviceId>(0xC1), id<kiv_shared::SignalId>(0xC2)}});
  opener.video = video(0x83, "assets/wide.mp4", shape(1920, 1080, FrameRate{25, 1}, "hvc1"));
  opener.video_fade = VideoFade{500, 1500};
  opener.video_loops = true;
  opener.subtitles =
      SubtitleAsset{id<kiv_shared::AssetId>(0x84), path("assets/words.srt"), 1700000000900, 42};
  opener.level = 0.75f;
  opener.favorite = true;

  // Its guide, read through, is at another rate than the song, and damaged; its backing was cut
  // short.
  Song ballad = song(0x02, "Ballad", "The Band");
  role(ballad, TrackRole::Backing, 0x85, "assets/ballad.flac");
  role(ballad, TrackRole::Guide, 0x86, "assets/guide.ogg");
  ballad.audio.at(TrackRole::Guide).check = AudioCheck{
      44100, Frames{882000}, Frames{882000}, {{Frames{441000}, Frames{445000}}}, false, false, std::nullopt};
  ballad.audio.at(TrackRole::Backing).check =
      AudioCheck{48000, Frames{720000}, Frames{960000}, {}, true, false, kiv_core::FileStamp{4096, 1}};
  measured(ballad, 960000, 48000);
  ballad.video = video(0x87, "assets/square.mp4", shape(1080, 1080, FrameRate{30000, 1001}, "avc1"));

  Song hymn = song(0x03, "Hymn");
  role(hymn, TrackRole::Backing, 0x88, "assets/hymn.aif");
  measured(hymn, 441000, 44100);
  hymn.timeline.insert(
      TimelineEvent{id<kiv_shared::TimelineEventId>(0xB2), Frames{44100},
                    DeviceSignalCue{id<kiv_shared::DeviceId>(0xC1), id<kiv_shared::SignalId>(0xC3)}});
  hymn.video = video(0x89, "assets/unknown.mp4", shape(std::nullopt, 720, FrameRate{24, 1}, "vp09"));

  // A name of spaces only, no backing, and a click this version cannot play.
  Song blank = song(0x04, "   ");
  role(blank, TrackRole::Click, 0x8A, "assets/click.m4a");

  // Sorted by lower-cased name, then artist, then folder: alpha (A), Alpha (B), beta (A); the two
  // songs "Intro" by the same artist by their folders.
  Song beta = song(0x05, "beta", "A");
  Song alpha_b = song(0x06, "Alpha", "B");
  Song alpha_a = song(0x07, "alpha", "A");
  Song intro_2 = song(0x0B, "Intro", "X");
  Song intro_1 = song(0x0C, "Intro", "X");
  for (Song* s : {&beta, &alpha_b, &alpha_a, &intro_2, &intro_1})
    role(*s, TrackRole::Backing, 0x70 + s->id.uuid.bytes[15], "backing.mp3");

  // Not measured: its cue has no seconds.
  Song unmeasured = song(0x08, "Unmeasured");
  role(unmeasured, TrackRole::Backing, 0x8B, "assets/take.wav");
  unmeasured.timeline.insert(
      TimelineEvent{id<kiv_shared::TimelineEventId>(0xB3), Frames{1000},
                    DeviceSignalCue{id<kiv_shared::DeviceId>(0xC1), id<kiv_shared::SignalId>(0xC2)}});

  // A frame rate stored over 0 seconds, and a name with characters JSON must escape.
  Song still = song(0x09, "Still \"frame\"\t\u0007", "\u00c9t\u00e9");
  role(still, TrackRole::Backing, 0x8C, "assets/still.wav");
  still.video = video(0x8D, "assets/still.mp4", shape(1080, 1080, FrameRate{30, 0}, std::nullopt));

  Song etude = song(0x0A, "\u00c9tude");  // lower-cased "é" sorts after every ASCII letter
  role(etude, TrackRole::Backing, 0x8E, "assets/etude.wav");

  const std::pair<Song*, std::string_view> folders[] = {
      {&opener, "opener"}, {&ballad, "ballad"},   {&hymn, "hymn"},     {&blank, "blank"},
      {&beta, "beta"},     {&alpha_b, "alpha-2"}, {&alpha_a, "alpha"}, {&intro_2, "intro-2"},
      {&intro_1, "intro"}, {&unmeasured, "take"}, {&still, "still"},   {&etude, "etude"},
  };
  for (const auto& [s, folder] : folders) p.songs.emplace(s->id, SongEntry{path(folder), *s});

  // Setlists: Friday and Empty in the stored order, then the others by id: Favourites (0x10),
  // Mixed rates (0x15), Gone (0x16). The practice setlist Drills is never listed.
  auto friday_opener = line(0x13, 0x01, ColorLabel::Red, "count in: 4");
  friday_opener.exercises.push_back(Exercise{id<kiv_shared::SetlistEntryId>(0x1A), "solo", Frames{96000},
                                             Frames{192000}, 120.0f, std::nullopt, "slow first"});
  friday_opener.exercises.push_back(
      Exercise{id<kiv_shared::SetlistEntryId>(0x1B), "outro", Frames{0}, Frames{48000}, 90.5f, 60.0f, ""});
  p.insert_setlist(
      Setlist{
          id<kiv_shared::SetlistId>(0x12), "Friday", "doors at 8", false, {friday_opener, line(0x14, 0x02)}},
      SetlistScope::Backstage);
  p.insert_setlist(Setlist{id<kiv_shared::SetlistId>(0x11), "Empty", "", false, {}}, SetlistScope::Backstage);
  // A hand-edited show.json naming Friday twice: it is still one setlist.
  p.show.setlist_order.push_back(id<kiv_shared::SetlistId>(0x12));
  p.insert_setlist(Setlist{id<kiv_shared::SetlistId>(0x30), "Drills", "", false, {line(0x31, 0x01)}},
                   SetlistScope::Practice);
  p.setlists.emplace(id<kiv_shared::SetlistId>(0x10),
                     Setlist{id<kiv_shared::SetlistId>(0x10), "Favourites", "", true, {line(0x17, 0x08)}});
  p.setlist_scope.emplace(id<kiv_shared::SetlistId>(0x10), SetlistScope::Backstage);
  p.setlists.emplace(id<kiv_shared::SetlistId>(0x15),
                     Setlist{id<kiv_shared::SetlistId>(0x15),
                             "Mixed rates",
                             "",
                             false,
                             {line(0x18, 0x01), line(0x19, 0x03, ColorLabel::Purple)}});
  p.setlist_scope.emplace(id<kiv_shared::SetlistId>(0x15), SetlistScope::Backstage);
  auto gone = line(0x1C, 0x0F, ColorLabel::Blue, "ask the drummer");
  gone.exercises.push_back(Exercise{id<kiv_shared::SetlistEntryId>(0x1D), "bridge", Frames{1}, Frames{2},
                                    std::nullopt, std::nullopt, ""});
  p.setlists.emplace(id<kiv_shared::SetlistId>(0x16),
                     Setlist{id<kiv_shared::SetlistId>(0x16), "Gone", "", false, {line(0x1E, 0x01), gone}});
  p.setlist_scope.emplace(id<kiv_shared::SetlistId>(0x16), SetlistScope::Backstage);

  p.show.idle_video = video(0xD1, "assets/idle loop.mp4", shape(1920, 1080, FrameRate{30, 1}, "avc1"));
  p.show.idle_audio =
      AudioAsset{id<kiv_shared::AssetId>(0xD2), path("assets/idle.wav"), 5, std::nullopt, std::nullopt};
  p.show.idle_audio_level = 80;
  return p;
}

class LibrarySnapshot : public desktop_testing::LibraryFolder {
 public:
  // The library written, with a setlist file and a song folder of a newer format beside it, and
  // opened as the program opens it.
  void open_every_kind_of_thing() {
    library.project = every_kind_of_thing();
    fixtures::put(root() / "setlists" / "later.json",
                  R"({"schemaVersion": 99, "id": "00000000-0000-4000-8000-0000000000ee", "name": "Later"})");
    auto later = kiv_project::write_song_metadata(song(0x0E, "Later"));
    later.replace(later.find("\"schemaVersion\": 1"), 18, "\"schemaVersion\": 99");
    fixtures::put(root() / "songs" / "later" / "metadata.json", later);
    open_folder();
  }
  json::Value answer_value() {
    auto value = json::parse(ok("library_snapshot"));
    EXPECT_TRUE(value.has_value());
    return value ? std::move(*value) : json::Value{};
  }
};

const json::Value& member(const json::Value& object, std::string_view key) {
  for (const auto& m : object.as_object())
    if (m.key == key) return m.value;
  ADD_FAILURE() << "no member " << key;
  static const json::Value none;
  return none;
}

std::vector<std::string> texts_of(const json::Value& list, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& item : list.as_array()) out.push_back(member(item, key).as_string());
  return out;
}

TEST_F(LibrarySnapshot, WithoutALibraryTheAnswerIsNull) {
  EXPECT_EQ(ok("library_snapshot"), "null");
}

// The view of a large library is built off the window's thread: while something else holds the
// library (a save waiting on the disk), the window hands the call over and goes on answering the
// page, and the view comes once the library is let go.
TEST_F(LibrarySnapshot, TheWindowNeverWaitsForTheLibraryToBeLetGo) {
  using namespace std::chrono_literals;
  open_every_kind_of_thing();
  // Another thread holds the library until it is told to let go (ten seconds at most).
  std::promise<void> holding, let_go;
  std::thread holder([&, go = let_go.get_future()] {
    auto held = state().project->lock();
    holding.set_value();
    (void)go.wait_for(10s);
  });
  holding.get_future().wait();
  // Shared with the answer, which may come after a failed test has returned.
  auto answered = std::make_shared<std::promise<Answer>>();
  auto answer = answered->get_future();
  const bool taken = dispatcher().dispatch("main", "library_snapshot", Payload::from_text("{}"),
                                           [answered](Answer a) { answered->set_value(std::move(a)); });
  // Still held: the call was handed over, and the window answers the next one.
  EXPECT_TRUE(taken);
  EXPECT_TRUE(call("app_info").has_value());
  EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout) << "the view waits for the library";
  let_go.set_value();
  holder.join();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  const auto got = answer.get();
  ASSERT_TRUE(got.has_value());
  expect_reference(*got, "library_snapshot.json");
}

TEST_F(LibrarySnapshot, EveryKindOfThingIsAnsweredAsTheReferenceSays) {
  open_every_kind_of_thing();
  expect_reference(ok("library_snapshot"), "library_snapshot.json");
  EXPECT_TRUE(drain().empty()) << "the view publishes nothing";
}

// The rules the reference must keep, each checked on its own so that a wrong reference cannot be
// written over the right one unnoticed.
TEST_F(LibrarySnapshot, TheOrdersDurationsAndTextsFollowTheirRules) {
  open_every_kind_of_thing();
  const auto view = answer_value();
  const auto& setlists = member(view, "setlists");
  // The stored order, Friday given twice and listed once; the opening appended the other setlists
  // in the order of their files.
  EXPECT_EQ(texts_of(setlists, "name"),
            (std::vector<std::string>{"Friday", "Empty", "Favourites", "Gone", "Mixed rates"}));
  const auto seconds = [&](std::size_t i) { return member(setlists.as_array()[i], "durationSeconds"); };
  EXPECT_EQ(seconds(0).as_double(), 30.0);
  EXPECT_TRUE(seconds(1).is_null()) << "no lines";
  EXPECT_TRUE(seconds(2).is_null()) << "an unmeasured song";
  EXPECT_TRUE(seconds(3).is_null()) << "a missing song";
  EXPECT_EQ(seconds(4).as_double(), 20.0) << "10 s at 48 kHz and 10 s at 44.1 kHz";

  const auto& gone = member(setlists.as_array()[3], "entries").as_array()[1];
  EXPECT_EQ(member(gone, "title").as_string(), "Missing song");
  EXPECT_EQ(member(gone, "artist").as_string(), "");
  EXPECT_EQ(member(gone, "missing").as_bool(), true);
  EXPECT_EQ(member(gone, "level").as_double(), 1.0);
  EXPECT_EQ(member(gone, "color").as_string(), "blue");
  EXPECT_EQ(member(gone, "notes").as_string(), "ask the drummer");
  EXPECT_EQ(member(gone, "exercises").as_array().size(), 1u);

  const auto& songs = member(view, "songs");
  EXPECT_EQ(texts_of(songs, "folder"),
            (std::vector<std::string>{"blank", "alpha", "alpha-2", "ballad", "beta", "hymn", "intro",
                                      "intro-2", "opener", "still", "take", "etude"}));
  const auto& blank = songs.as_array()[0];
  EXPECT_EQ(member(blank, "problems").as_array().size(), 3u);
  EXPECT_EQ(member(blank, "problems").as_array()[2].as_string(),
            "Click points at assets/click.m4a, which is not a format this version can play");
  const auto& opener = songs.as_array()[8];
  EXPECT_EQ(member(member(opener, "cues").as_array()[0], "seconds").as_double(), 2.0);
  const auto& advice = member(member(opener, "video"), "advice").as_array();
  ASSERT_EQ(advice.size(), 3u);
  EXPECT_EQ(advice[0].as_string(),
            "1920×1080 is not square, so the stage screen will show black bars beside it");
  EXPECT_EQ(advice[1].as_string(),
            "25 frames a second rather than 30, so motion may judder against the music");
  EXPECT_EQ(advice[2].as_string(),
            "encoded as HEVC (H.265) rather than H.264, which not every computer can play");
  EXPECT_TRUE(member(member(songs.as_array()[3], "video"), "advice").as_array().empty())
      << "29.97 is close enough";
  EXPECT_EQ(member(member(songs.as_array()[9], "video"), "fps").as_double(), 0.0);
  EXPECT_EQ(member(member(songs.as_array()[10], "cues").as_array()[0], "seconds").kind(), json::Kind::Null);

  const auto& ballad = songs.as_array()[3];
  const std::vector<std::string> told{
      "The guide of Ballad is 44100 Hz and its backing 48000 Hz: TESKA cannot play the song until they "
      "agree; choose a guide file at 48000 Hz",
      "The backing of Ballad (ballad.flac) cannot be read past 0:15 of its 0:20; TESKA plays the first 0:15",
      "The guide of Ballad (guide.ogg) is damaged at 0:10; TESKA plays silence there"};
  std::vector<std::string> on_its_line;
  for (const auto& text : member(ballad, "problems").as_array()) on_its_line.push_back(text.as_string());
  EXPECT_EQ(on_its_line, told);

  // The library's problems: those met when it was opened, then what each song's files do not play
  // as they should, at the file, in the words of the song's line.
  const auto& problems = member(view, "problems");
  EXPECT_EQ(texts_of(problems, "where"),
            (std::vector<std::string>{"later.json", "later", "Gone", "ballad/assets/guide.ogg",
                                      "ballad/assets/ballad.flac", "ballad/assets/guide.ogg"}));
  const auto messages = texts_of(problems, "message");
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 3, messages.end()), told);
}

// A track whose file changed while its song played: its words come first on the song's line and
// at the file among the library's problems, and the song's `changes` hold them (for the stage); a
// song without one has no `changes` member.
TEST_F(LibrarySnapshot, AFileChangedWhileItsSongPlayedIsToldFirstAndAmongTheSongsChanges) {
  open_every_kind_of_thing();
  kiv_shared::FileChange cut;
  cut.file = "ballad.flac";
  cut.rate = 48000;
  cut.at = Frames{211200};
  cut.lasts = Frames{336000};
  cut.song_lasts = Frames{960000};
  cut.playing = true;
  const auto told = state().project->note_file_change(id<kiv_shared::SongId>(0x02), TrackRole::Backing, cut);
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, "Ballad's backing changed while playing: ballad.flac was rewritten and now lasts 0:07; TESKA "
                   "plays it as it is now from 0:04 to 0:07, then the song plays on without it to 0:20");
  const auto view = answer_value();
  const auto& songs = member(view, "songs").as_array();
  const auto& ballad = songs[3];
  ASSERT_EQ(member(ballad, "name").as_string(), "Ballad");
  EXPECT_EQ(member(ballad, "problems").as_array().size(), 4u);
  EXPECT_EQ(member(ballad, "problems").as_array()[0].as_string(), *told);
  ASSERT_EQ(member(ballad, "changes").as_array().size(), 1u);
  EXPECT_EQ(member(ballad, "changes").as_array()[0].as_string(), *told);
  for (const auto& other : songs) {
    if (&other == &ballad) continue;
    for (const auto& m : other.as_object()) EXPECT_NE(m.key, "changes");
  }
  const auto& problems = member(view, "problems");
  EXPECT_EQ(texts_of(problems, "where")[3], "ballad/assets/ballad.flac");
  EXPECT_EQ(texts_of(problems, "message")[3], *told);
}

TEST_F(LibrarySnapshot, SetlistsTheStoredOrderDoesNotNameFollowByAscendingId) {
  open_folder();
  const auto first = ok("setlist_create", R"({"name":"Zed"})").substr(1, 36);
  const auto second = ok("setlist_create", R"({"name":"Ace"})").substr(1, 36);
  std::vector<std::string> expected{id_text(0x10), id_text(0x20), std::min(first, second),
                                    std::max(first, second)};
  EXPECT_EQ(texts_of(member(answer_value(), "setlists"), "id"), expected);
}

TEST_F(LibrarySnapshot, AnEmptyLibraryIsOneEmptySetlist) {
  library.project = Project{};
  library.project.show.id = id<kiv_shared::ShowId>(0xF0);
  library.project.insert_setlist(Setlist{id<kiv_shared::SetlistId>(0x10), "Set 1", "", false, {}},
                                 SetlistScope::Backstage);
  open_folder();
  EXPECT_EQ(
      ok("library_snapshot"),
      R"({"setlists":[{"id":"00000000-0000-4000-8000-000000000010","name":"Set 1","notes":"","entries":[],)"
      R"("durationSeconds":null,"isFavorites":false}],"songs":[],"idleVideo":null,"idleAudio":null,)"
      R"("idleAudioLevel":100,"problems":[]})");
}

}  // namespace
}  // namespace kiv_desktop
