// Every document is written byte for byte in its fixed layout and reads back to the same value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "libs/project/tests/document_fixtures.hpp"
#include "project/session.hpp"
#include "project/setlist_document.hpp"
#include "project/show_document.hpp"
#include "project/song_document.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_project;
using namespace kiv_core;
using fixtures::id;
using fixtures::path;
namespace json = kiv_shared::json;

namespace {

// Runs the given body reader over a whole document text and returns the body by value, moved out
// of the local result, so the caller keeps nothing tied to it. A failed read fails the test and
// prints the reader's error, which is asked for only when there is no value.
template <class F>
auto read_text(std::string_view text, F read_body) {
  auto doc = kiv_shared::read_document_text(text, read_body);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().to_string());
  return std::move(doc->body);
}

// Builds the value that must match kFullShow exactly, so a change to either needs the same change
// in the other. The practice order, the monitors output and monitor_guide stay unset here, which
// is why the text shows [], null and true for them.
Show full_show() {
  Show s;
  s.id = id<kiv_shared::ShowId>(1);
  s.name = "Tour \"24\" \\ \u00e9";
  s.notes = "line\nnext\ttab";
  s.setlist_order = {id<kiv_shared::SetlistId>(2), id<kiv_shared::SetlistId>(3)};
  s.mixes.pa = kiv_shared::OutputTarget{kiv_shared::AudioDeviceId{"alsa_output.usb"}, {0, 1}};
  // Both flags are the opposite of their defaults (backing off, click on), so a reader that
  // dropped either key would fail the comparison.
  s.mixes.monitor_backing = true;
  s.mixes.monitor_click = false;
  s.confirm_panic = true;
  VideoShape shape;
  shape.width = 1920;
  // The rate is kept as two whole numbers, 30000 frames in 1001 seconds, about 29.97 a second, so
  // nothing is rounded on the way through the file.
  shape.frame_rate = FrameRate{30000, 1001};
  shape.codec = "avc1";
  s.idle_video = VideoAsset{id<kiv_shared::AssetId>(4), path("assets/idle.mp4"), 1700000000000, shape};
  s.idle_audio =
      AudioAsset{id<kiv_shared::AssetId>(5), path("assets/idle.wav"), 0, std::nullopt, std::nullopt};
  // Zero differs from the default of 100, so it has to be written and must not be taken for a
  // missing value.
  s.idle_audio_level = 0;
  return s;
}

// In a raw string the backslashes are literal, so \" and \n here are the two-character JSON
// escapes. The line break after the last brace belongs to the expected text too: the writer must
// end the document with a newline.
constexpr std::string_view kFullShow = R"({
  "schemaVersion": 1,
  "id": "00000000-0000-4000-8000-000000000001",
  "name": "Tour \"24\" \\ é",
  "notes": "line\nnext\ttab",
  "setlistOrder": [
    "00000000-0000-4000-8000-000000000002",
    "00000000-0000-4000-8000-000000000003"
  ],
  "practiceSetlistOrder": [],
  "mixes": {
    "pa": {
      "device": "alsa_output.usb",
      "channels": [
        0,
        1
      ]
    },
    "monitors": null,
    "monitorBacking": true,
    "monitorClick": false,
    "monitorGuide": true
  },
  "confirmPanic": true,
  "idleVideo": {
    "id": "00000000-0000-4000-8000-000000000004",
    "path": "assets/idle.mp4",
    "importedAt": 1700000000000,
    "shape": {
      "width": 1920,
      "frameRate": {
        "frames": 30000,
        "seconds": 1001
      },
      "codec": "avc1"
    }
  },
  "idleAudio": {
    "id": "00000000-0000-4000-8000-000000000005",
    "path": "assets/idle.wav",
    "importedAt": 0
  },
  "idleAudioLevel": 0
}
)";

// Builds the value behind kFullSong. The audio roles are added as guide, backing, click, yet the
// text lists backing, click, guide, so the written order must not depend on the order of
// insertion.
Song full_song() {
  Song s;
  // The number becomes the last hex digits of the id, so 0x10 appears in the text as an id ending
  // in 0010, and 0x1a as one ending in 001a.
  s.id = id<kiv_shared::SongId>(0x10);
  s.name = "Don't Stop";
  s.artist = "Band";
  // The guide was checked when it was attached: it plays 0:39 of the 0:40 it states (it was cut
  // short), with silence in two damaged stretches; its file had 5,120,000 bytes then, last changed
  // at that time.
  s.audio.emplace(TrackRole::Guide,
                  AudioAsset{id<kiv_shared::AssetId>(0x13), path("assets/guide.flac"), 3,
                             kiv_core::AudioCheck{44100,
                                                  kiv_shared::Frames{1720000},
                                                  kiv_shared::Frames{1764000},
                                                  {{kiv_shared::Frames{881327}, kiv_shared::Frames{887087}},
                                                   {kiv_shared::Frames{900000}, kiv_shared::Frames{901152}}},
                                                  true,
                                                  false,
                                                  kiv_core::FileStamp{5120000, 1797000000123456789}},
                             std::nullopt});
  // With no check and no shape, this file gets neither key in the text; they are left out, not
  // written as null. The space in the path is kept as it is.
  s.audio.emplace(TrackRole::Backing, AudioAsset{id<kiv_shared::AssetId>(0x11), path("assets/Final Mix.wav"),
                                                 1, std::nullopt, std::nullopt});
  // The click's header was never finished: it states 0 and holds 0:10, all of which plays.
  s.audio.emplace(TrackRole::Click,
                  AudioAsset{id<kiv_shared::AssetId>(0x12), path("assets/click.wav"), 2,
                             kiv_core::AudioCheck{44100,
                                                  kiv_shared::Frames{441000},
                                                  kiv_shared::Frames{0},
                                                  {},
                                                  false,
                                                  true,
                                                  kiv_core::FileStamp{1764044, 1797000000000000000}},
                             std::nullopt});
  s.assets.push_back(Asset{id<kiv_shared::AssetId>(0x14), AssetKind::Chart, path("assets/chart.pdf")});
  // A shape that is present but knows nothing is written as an empty object, which keeps it
  // distinct from having no shape at all.
  s.video = VideoAsset{id<kiv_shared::AssetId>(0x15), path("assets/clip.mp4"), 7, VideoShape{}};
  // One side of the fade is zero, and both keys are still written because the fade as a whole is
  // not empty.
  s.video_fade = VideoFade{500, 0};
  s.video_loops = true;
  s.subtitles = SubtitleAsset{id<kiv_shared::AssetId>(0x16), path("assets/words.srt"), 9, 42};
  // The empty label is still written as "", unlike the empty notes of an exercise, whose key is
  // dropped.
  s.markers.entries.push_back(
      Marker{id<kiv_shared::MarkerId>(0x17), kiv_shared::Frames{48000}, MarkerKind::Chorus, ""});
  s.pins.entries.push_back(Pin{id<kiv_shared::PinId>(0x18), kiv_shared::Frames{96000}, "breathe"});
  // The cue's own fields are written flat beside the event's id and position, with "kind":
  // "deviceSignal" telling which sort of cue it is.
  s.timeline.events.push_back(
      TimelineEvent{id<kiv_shared::TimelineEventId>(0x19), kiv_shared::Frames{0},
                    DeviceSignalCue{id<kiv_shared::DeviceId>(0x1a), id<kiv_shared::SignalId>(0x1b)}});
  // This is the largest unsigned 64-bit value, 2^64 - 1. Passing it through a signed integer or a
  // double would change it, so it proves that frame counts stay exact over the full range.
  s.duration = kiv_shared::Frames{18446744073709551615ull};
  s.sample_rate = 44100;
  // 0.75 has an exact binary form, so the text is simply 0.75 with no rounding digits.
  s.level = 0.75f;
  s.favorite = true;
  return s;
}

// Of the two flags in a check only the true one appears: "cut" for the guide, "holdsMore" for the
// click. The guide's modifiedNs is above 2^53 and odd, so a reader that went through a double
// would lose its last digits.
constexpr std::string_view kFullSong = R"({
  "schemaVersion": 1,
  "id": "00000000-0000-4000-8000-000000000010",
  "name": "Don't Stop",
  "artist": "Band",
  "audio": {
    "backing": {
      "id": "00000000-0000-4000-8000-000000000011",
      "path": "assets/Final Mix.wav",
      "importedAt": 1
    },
    "click": {
      "id": "00000000-0000-4000-8000-000000000012",
      "path": "assets/click.wav",
      "importedAt": 2,
      "check": {
        "sampleRate": 44100,
        "plays": 441000,
        "states": 0,
        "damaged": [],
        "holdsMore": true,
        "file": {
          "bytes": 1764044,
          "modifiedNs": 1797000000000000000
        }
      }
    },
    "guide": {
      "id": "00000000-0000-4000-8000-000000000013",
      "path": "assets/guide.flac",
      "importedAt": 3,
      "check": {
        "sampleRate": 44100,
        "plays": 1720000,
        "states": 1764000,
        "damaged": [
          {
            "from": 881327,
            "to": 887087
          },
          {
            "from": 900000,
            "to": 901152
          }
        ],
        "cut": true,
        "file": {
          "bytes": 5120000,
          "modifiedNs": 1797000000123456789
        }
      }
    }
  },
  "assets": [
    {
      "id": "00000000-0000-4000-8000-000000000014",
      "kind": "chart",
      "path": "assets/chart.pdf"
    }
  ],
  "video": {
    "id": "00000000-0000-4000-8000-000000000015",
    "path": "assets/clip.mp4",
    "importedAt": 7,
    "shape": {}
  },
  "videoFade": {
    "inMs": 500,
    "outMs": 0
  },
  "videoLoops": true,
  "subtitles": {
    "id": "00000000-0000-4000-8000-000000000016",
    "path": "assets/words.srt",
    "importedAt": 9,
    "cues": 42
  },
  "markers": [
    {
      "id": "00000000-0000-4000-8000-000000000017",
      "position": 48000,
      "kind": "chorus",
      "label": ""
    }
  ],
  "pins": [
    {
      "id": "00000000-0000-4000-8000-000000000018",
      "position": 96000,
      "text": "breathe"
    }
  ],
  "timeline": [
    {
      "id": "00000000-0000-4000-8000-000000000019",
      "position": 0,
      "kind": "deviceSignal",
      "deviceId": "00000000-0000-4000-8000-00000000001a",
      "signalId": "00000000-0000-4000-8000-00000000001b"
    }
  ],
  "duration": 18446744073709551615,
  "sampleRate": 44100,
  "level": 0.75,
  "favorite": true
}
)";

// Pairs an entry that has only its id and song with one that has every optional part, so the text
// shows both which keys are dropped when empty and how they look when filled.
Setlist full_setlist() {
  Setlist s;
  s.id = id<kiv_shared::SetlistId>(0x20);
  s.name = "Spring Tour";
  s.notes = "encore last";
  s.favorites = true;
  SetlistEntry plain;
  plain.id = id<kiv_shared::SetlistEntryId>(0x21);
  plain.song = id<kiv_shared::SongId>(0x10);
  SetlistEntry rich;
  rich.id = id<kiv_shared::SetlistEntryId>(0x22);
  rich.song = id<kiv_shared::SongId>(0x11);
  rich.color = ColorLabel::Grey;
  rich.notes = "capo 2";
  // The missing current tempo is written as null, whereas missing notes lose their key altogether.
  rich.exercises.push_back(Exercise{id<kiv_shared::SetlistEntryId>(0x23), "solo", kiv_shared::Frames{10},
                                    kiv_shared::Frames{20}, 120.0f, std::nullopt, "slow"});
  // JSON has no infinity, so this target tempo is written as null. The round trip is therefore not
  // exact for this one field, and the test that reads it back has to allow for that.
  rich.exercises.push_back(Exercise{id<kiv_shared::SetlistEntryId>(0x24), "", kiv_shared::Frames{0},
                                    kiv_shared::Frames{0}, std::numeric_limits<float>::infinity(), 0.5f, ""});
  // The order matters: the round-trip test reaches the infinite tempo as entries[1].exercises[1].
  s.entries = {plain, rich};
  return s;
}

// Whole tempos keep their decimal point, as in 120.0, so floats remain distinct from the integer
// frame positions next to them.
constexpr std::string_view kFullSetlist = R"({
  "schemaVersion": 1,
  "id": "00000000-0000-4000-8000-000000000020",
  "name": "Spring Tour",
  "notes": "encore last",
  "favorites": true,
  "entries": [
    {
      "id": "00000000-0000-4000-8000-000000000021",
      "song": "00000000-0000-4000-8000-000000000010"
    },
    {
      "id": "00000000-0000-4000-8000-000000000022",
      "song": "00000000-0000-4000-8000-000000000011",
      "color": "grey",
      "notes": "capo 2",
      "exercises": [
        {
          "id": "00000000-0000-4000-8000-000000000023",
          "label": "solo",
          "loopStart": 10,
          "loopEnd": 20,
          "targetTempo": 120.0,
          "currentTempo": null,
          "notes": "slow"
        },
        {
          "id": "00000000-0000-4000-8000-000000000024",
          "label": "",
          "loopStart": 0,
          "loopEnd": 0,
          "targetTempo": null,
          "currentTempo": 0.5
        }
      ]
    }
  ]
}
)";

// Sets everything but the controller, which therefore appears as null in kFullSession; this
// document writes its unset fields as null instead of leaving the keys out.
SessionSnapshot full_session() {
  SessionSnapshot s;
  s.at = 1700000000123;
  s.project_root = "/home/me/.local/share/app.teska.desktop/Library";
  s.show = id<kiv_shared::ShowId>(1);
  s.setlist = id<kiv_shared::SetlistId>(0x20);
  s.song = id<kiv_shared::SongId>(0x10);
  s.song_folder = path("don-t-stop");
  s.position = kiv_shared::Frames{123456};
  s.context = kiv_shared::TransportContext::Paused;
  s.show_mode = true;
  s.audio_device = "UMC204HD";
  // The negative x, as for a window on a screen left of the main one, checks that coordinates are
  // read and written as signed numbers.
  s.window = WindowState{-1920, 20, 1024, 768, false, true};
  return s;
}

constexpr std::string_view kFullSession = R"({
  "schemaVersion": 1,
  "at": 1700000000123,
  "projectRoot": "/home/me/.local/share/app.teska.desktop/Library",
  "show": "00000000-0000-4000-8000-000000000001",
  "setlist": "00000000-0000-4000-8000-000000000020",
  "song": "00000000-0000-4000-8000-000000000010",
  "songFolder": "don-t-stop",
  "position": 123456,
  "context": "paused",
  "showMode": true,
  "audioDevice": "UMC204HD",
  "controller": null,
  "window": {
    "x": -1920,
    "y": 20,
    "width": 1024,
    "height": 768,
    "maximized": false,
    "fullscreen": true
  }
}
)";

}  // namespace

// Writer and reader are each compared with the fixed text, not just with each other, so a matching
// mistake in both, such as the same misspelled key, still fails.
TEST(ShowDocument, WritesEveryKeyInOrderAndReadsItBack) {
  EXPECT_EQ(write_show_document(full_show()), kFullShow);
  EXPECT_EQ(read_text(kFullShow, read_show_body), full_show());
}

TEST(ShowDocument, ABareShowTakesTheDefaultsAndWritesThemOut) {
  // The keys come in the reverse of the written order, so the reader must find them by name, not
  // by position.
  auto s =
      read_text(R"({"name": "Library", "id": "00000000-0000-4000-8000-000000000001", "schemaVersion": 1})",
                read_show_body);
  EXPECT_TRUE(s.notes.empty());
  EXPECT_FALSE(s.mixes.pa || s.mixes.monitors);
  EXPECT_FALSE(s.mixes.monitor_backing);
  EXPECT_TRUE(s.mixes.monitor_click && s.mixes.monitor_guide);
  EXPECT_FALSE(s.confirm_panic);
  EXPECT_EQ(s.idle_audio_level, 100);
  // The defaults for the mixes and confirmPanic are spelled out, but empty notes, the absent idle
  // files and an idle level of 100 leave no key behind.
  EXPECT_EQ(write_show_document(s), R"({
  "schemaVersion": 1,
  "id": "00000000-0000-4000-8000-000000000001",
  "name": "Library",
  "setlistOrder": [],
  "practiceSetlistOrder": [],
  "mixes": {
    "pa": null,
    "monitors": null,
    "monitorBacking": false,
    "monitorClick": true,
    "monitorGuide": true
  },
  "confirmPanic": false
}
)");
}

TEST(SongDocument, WritesEveryKeyInOrderAndReadsItBack) {
  EXPECT_EQ(write_song_metadata(full_song()), kFullSong);
  EXPECT_EQ(read_text(kFullSong, read_song_metadata), full_song());
}

TEST(SongDocument, ABareSongTakesTheDefaultsAndWritesThemOut) {
  // The reader has to accept a "notes" key without storing it, and a fade that lacks outMs. A fade
  // of zero and a false videoLoops count as unset, so neither appears in the text written below.
  auto s = read_text(R"({"schemaVersion": 1, "id": "00000000-0000-4000-8000-000000000010", "name": "x",
                         "notes": "never the song's notes", "videoLoops": false, "videoFade": {"inMs": 0}})",
                     read_song_metadata);
  EXPECT_EQ(s.level, 1.0f);
  EXPECT_TRUE(s.notes.empty());
  EXPECT_EQ(write_song_metadata(s), R"({
  "schemaVersion": 1,
  "id": "00000000-0000-4000-8000-000000000010",
  "name": "x",
  "artist": "",
  "audio": {},
  "assets": [],
  "markers": [],
  "pins": [],
  "timeline": [],
  "duration": null,
  "sampleRate": null,
  "level": 1.0,
  "favorite": false
}
)");
}

// The largest finite float is about 3.4028235e38. A plain conversion of 1e39 would give infinity,
// which cannot be written as a JSON number, so the reader clamps to the nearest finite value and
// keeps the sign.
TEST(SongDocument, ALevelBeyondSinglePrecisionSaturatesAndIsNeverWrittenAsNull) {
  for (std::string_view level : {"1e39", "-1e39", "3.5e38"}) {
    auto s = read_text(
        R"({"schemaVersion": 1, "id": "00000000-0000-4000-8000-000000000010", "name": "x", "level": )" +
            std::string(level) + "}",
        read_song_metadata);
    EXPECT_TRUE(std::isfinite(s.level)) << level;
    const auto text = write_song_metadata(s);
    EXPECT_NE(text.find(level[0] == '-' ? "\"level\": -3.4028235e+38" : "\"level\": 3.4028235e+38"),
              std::string::npos)
        << text;
    // The eight digits written are enough to give back exactly the same float, so saving and
    // loading again does not make the level drift.
    EXPECT_EQ(read_text(text, read_song_metadata).level, s.level);
  }
  // A NaN cannot come from the file's text, so it is set in memory here; the writer must turn it
  // into 0.0.
  Song nan = full_song();
  nan.level = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(write_song_metadata(nan).find("\"level\": 0.0"), std::string::npos);
}

TEST(SetlistDocument, WritesEveryKeyInOrderAndReadsItBack) {
  EXPECT_EQ(write_setlist_document(full_setlist()), kFullSetlist);
  // The body reader yields the file's form of a setlist, and from_file turns that into the Setlist
  // that is compared.
  auto back = Setlist::from_file(read_text(kFullSetlist, read_setlist_body));
  auto expected = full_setlist();
  // A tempo that was not finite is written as null and reads back as none.
  expected.entries[1].exercises[1].target_tempo.reset();
  EXPECT_EQ(back, expected);
}

// The empty name is written all the same because the key is required, while empty notes and a
// false favorites flag are dropped.
TEST(SetlistDocument, AnEmptySetlistWritesOnlyItsRequiredKeys) {
  Setlist s;
  s.id = id<kiv_shared::SetlistId>(0x20);
  s.name = "";
  EXPECT_EQ(write_setlist_document(s), R"({
  "schemaVersion": 1,
  "id": "00000000-0000-4000-8000-000000000020",
  "name": "",
  "entries": []
}
)");
}

TEST(SessionDocument, WritesEveryKeyInOrderAndReadsItBack) {
  EXPECT_EQ(write_session_document(full_session()), kFullSession);
  teska_testing::TempDir dir;
  // read_session is given the directory and finds the file itself, so the text must lie at exactly
  // cache/session.json beneath it. This test thus covers the lookup on disk as well as the
  // parsing.
  fixtures::put(dir / "cache" / "session.json", kFullSession);
  EXPECT_EQ(read_session(dir.path()).value(), full_session());
}

// Every key is present even when nothing is set, and the window falls back to 1280 by 800 at the
// origin instead of to a size of zero.
TEST(SessionDocument, AnEmptySnapshotWritesNullsAndTheDefaultWindow) {
  EXPECT_EQ(write_session_document(SessionSnapshot{}), R"({
  "schemaVersion": 1,
  "at": 0,
  "projectRoot": null,
  "show": null,
  "setlist": null,
  "song": null,
  "songFolder": null,
  "position": 0,
  "context": null,
  "showMode": false,
  "audioDevice": null,
  "controller": null,
  "window": {
    "x": 0,
    "y": 0,
    "width": 1280,
    "height": 800,
    "maximized": false,
    "fullscreen": false
  }
}
)");
}
