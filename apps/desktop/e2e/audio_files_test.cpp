// Audio files as musicians bring them, imported through the program's own dialogs and played by the
// real program on the private sound server, recorded off the interface: files from real encoders
// (lame VBR with tags and a cover picture, lame CBR, 24-bit FLAC and AIFF, Ogg Vorbis, float and
// extensible WAV, at 44.1 and 48 kHz) keep the click on the beat at their pitch; an MP3, a FLAC and
// an Ogg Vorbis file damaged in the middle play to their end with silence in place of the damage,
// told in words on the song's line once read through and in the log when it plays; an MP3 with
// junk before its first frame plays; MP3s with tags between their frames (files joined whole, a
// tag put between two frames) play with nothing told and the click on the beat after the tag, as do
// MP3s with junk spliced between two frames, with a LAME count of their frames or without one; a
// file cut short is told in each format with where it stops; a click at another rate than the
// backing is told when the song is put together, before Play refuses it; a file changed in the
// library after its import is told when its song is opened, and the song lasts what plays.
//
// The figures kept: the click against the backing of each file; where each damaged file is heard to
// end and how long its silence is; the import of a long FLAC, WAV, MP3 and Ogg file beside `cp` +
// fsync and another build (by hand, the figures of five-minute files, five turns each, beside an
// earlier build: TESKA_IMPORT_MINUTES=5 TESKA_IMPORT_ROUNDS=5 TESKA_CONTROL_PROGRAM=<its teska>).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <numbers>
#include <thread>

#include "apps/desktop/e2e/program_support.hpp"
#include "apps/desktop/e2e/sound_support.hpp"
#include "audio/decode.hpp"
#include "project/store.hpp"
#include "shared/json.hpp"
#include "shared/measures.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;
namespace json = kiv_shared::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string in_quotes(const fs::path& p) {
  return "'" + p.string() + "'";
}

void run(const std::string& command) {
  ASSERT_TRUE(teska_testing::run_command(command + " && echo done").has_value()) << command;
}

// The program's dialogs answer from `script`, one answer per dialog: the paths chosen.
void answer_next_dialog(const fs::path& script, const std::vector<fs::path>& chosen) {
  json::Writer w;
  w.begin_array().begin_array();
  for (const auto& p : chosen) w.string(p.string());
  w.end_array().end_array();
  std::ofstream(script) << w.take();
}

// Both mixes on the one 4-channel interface "heard4": the PA on its first two channels, the band
// monitors (the click) on the other two, so one stream plays both and one recording hears them
// sample against sample.
void route_both_on_heard4(Driver& driver) {
  for (const char* args : {R"({"mix":"pa","device":"heard4","channels":[1,2]})",
                           R"({"mix":"monitors","device":"heard4","channels":[3,4]})"}) {
    auto done = driver.invoke("set_mix_output", args);
    ASSERT_TRUE(done.has_value()) << args << ": " << done.error();
  }
}

// The library's songs by name: id and folder.
struct SongSeen {
  std::string id, folder;
  double seconds = -1;
  std::vector<std::string> problems;
};
std::map<std::string, SongSeen> songs_by_name(Driver& driver) {
  std::map<std::string, SongSeen> out;
  const auto view = parse(driver.invoke("library_snapshot").value_or("{}"));
  const auto* songs = view.find("songs");
  if (!songs || songs->kind() != json::Kind::Array) return out;
  for (const auto& s : songs->as_array()) {
    SongSeen seen{str(s, "id"), str(s, "folder"), -1, {}};
    if (const auto* d = s.find("durationSeconds"); d && d->is_number()) seen.seconds = d->as_double();
    if (const auto* p = s.find("problems"); p && p->kind() == json::Kind::Array)
      for (const auto& text : p->as_array()) seen.problems.push_back(text.as_string());
    out[str(s, "name")] = seen;
  }
  return out;
}

// An answer's list of texts under `key`.
std::vector<std::string> texts_under(const std::string& answer, const char* key) {
  std::vector<std::string> out;
  const auto value = parse(answer);
  if (const auto* list = value.find(key); list && list->kind() == json::Kind::Array)
    for (const auto& v : list->as_array())
      out.push_back(v.kind() == json::Kind::String ? v.as_string() : "?");
  return out;
}

// Asks `now` again until it answers `want`, within `bound`; answers what it answered last. What
// reading files through finds comes after the answer that brought them, within seconds.
template <class T>
T once(const std::function<T()>& now, const T& want, std::chrono::milliseconds bound = 30s) {
  T last = now();
  for (const auto until = Clock::now() + bound; last != want && Clock::now() < until; last = now())
    std::this_thread::sleep_for(50ms);
  return last;
}

// The song's problems once they are `want`.
std::vector<std::string> problems_once(Driver& driver, const std::string& song,
                                       const std::vector<std::string>& want) {
  return once<std::vector<std::string>>([&] { return songs_by_name(driver)[song].problems; }, want);
}

// The library's problems: where, and what.
std::vector<std::pair<std::string, std::string>> library_problems(Driver& driver) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto view = parse(driver.invoke("library_snapshot").value_or("{}"));
  if (const auto* problems = view.find("problems"); problems && problems->kind() == json::Kind::Array)
    for (const auto& p : problems->as_array()) out.emplace_back(str(p, "where"), str(p, "message"));
  return out;
}

// The transport's length of `song` once it has the song open, in seconds at 48 kHz, once it is
// `want` (within a millisecond).
double transport_length_once(Driver& driver, const std::string& song, double want) {
  double transport = 0;
  for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    const auto engine = parse(driver.invoke("engine_snapshot").value_or("{}"));
    transport = static_cast<double>(num(engine, "duration")) / 48000.0;
    if (str(engine, "song") == song && std::fabs(transport - want) < 0.001) break;
  }
  return transport;
}

std::string command_answer(Driver& driver, const std::string& command) {
  auto answer = driver.invoke("engine_dispatch", R"({"command": )" + command + "}");
  return answer.value_or(answer.error());
}

// A musician's desk: a home whose program answers its dialogs from a script, with a folder of music
// beside the library, and, when there is to be sound, the private server with the 4-channel
// interface "heard4" as its default.
struct Desk {
  teska_testing::PrivatePulseServer server;
  Home home;
  fs::path music = home.path() / "music";
  fs::path script = home.path() / "dialogs.json";
};
void set_up(Desk& desk, bool sound) {
  if (sound) {
    ASSERT_TRUE(desk.server.start_with({kHeard4, "set-default-sink heard4"}, {"heard4"}));
    desk.home.set_env("PULSE_SERVER", desk.server.address());
  }
  desk.home.set_env("TESKA_TEST_DIALOGS", desk.script.string());
  fs::create_directories(desk.music);
}

// A song's backing: a 440 Hz tone with a burst of noise every half second in its place, `seconds`
// long at `rate`; and its click: the bursts alone. The bursts are noise, the same each time, so that
// two of them agree at one lag only.
constexpr double kToneHz = 440.0;
float burst(std::size_t frame, std::uint32_t rate) {
  const std::size_t in = frame % (rate / 2);
  if (in >= rate / 200) return 0.0f;
  std::uint32_t x = static_cast<std::uint32_t>(in) * 0x9E3779B1u + 1u;
  x ^= x >> 15;
  x *= 0x85EBCA77u;
  x ^= x >> 13;
  return 0.8f * (static_cast<float>(x) / 4294967296.0f * 2.0f - 1.0f);
}
void write_beat(const fs::path& path, std::uint32_t rate, double seconds, bool tone) {
  teska_testing::write_wav16(path, rate, 2, static_cast<std::size_t>(seconds * rate),
                             [&](std::size_t first, std::vector<float>& chunk) {
                               for (std::size_t i = 0; i < chunk.size() / 2; ++i) {
                                 const std::size_t f = first + i;
                                 float v = burst(f, rate);
                                 if (v == 0.0f && (f % (rate / 2)) >= rate / 200 && tone)
                                   v = 0.25f * static_cast<float>(std::sin(2 * std::numbers::pi * kToneHz *
                                                                           static_cast<double>(f) / rate));
                                 chunk[2 * i] = chunk[2 * i + 1] = v;
                               }
                             });
}

// Where each burst begins in a recorded channel: the first sample over half its swing after a
// tenth of a second below it.
std::vector<std::size_t> onsets(const std::vector<float>& x) {
  std::vector<std::size_t> at;
  std::size_t quiet = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) > 0.5f) {
      if (quiet >= 4800) at.push_back(i);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return at;
}

// How far `b` lags `a` at a burst that begins near `at`, in frames, to a fraction of a frame: the
// lag at which the bursts' first 3 ms agree best.
double lag_at(const std::vector<float>& a, const std::vector<float>& b, std::size_t at) {
  constexpr int kReach = 48;
  constexpr std::size_t kSpan = 144;
  if (at < 2 * kReach || at + kSpan + 2 * kReach >= std::min(a.size(), b.size())) return 1e9;
  auto score = [&](int lag) {
    double s = 0;
    for (std::size_t i = 0; i < kSpan; ++i)
      s += a[at - 8 + i] * b[static_cast<std::size_t>(static_cast<int>(at - 8 + i) + lag)];
    return s;
  };
  int best = 0;
  double best_score = -1e9;
  for (int lag = -kReach; lag <= kReach; ++lag)
    if (const double s = score(lag); s > best_score) best_score = s, best = lag;
  const double l = score(best - 1), c = score(best), r = score(best + 1);
  const double curve = l - 2 * c + r;
  return best + (curve < 0 ? 0.5 * (l - r) / curve : 0.0);
}

// The tone's pitch between two bursts, from its zero crossings.
double pitch_between(const std::vector<float>& x, std::size_t from, std::size_t to) {
  std::size_t crossings = 0;
  std::size_t first = 0, last = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (x[i - 1] <= 0.0f && x[i] > 0.0f) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return static_cast<double>(crossings - 1) * 48000.0 / static_cast<double>(last - first);
}

std::vector<float> decoded_left(const fs::path& file) {
  std::vector<float> out;
  auto d = kiv_audio::open_audio_file(file);
  if (!d) return out;
  std::vector<float> block(d->channels() * 4096u);
  for (;;) {
    auto n = kiv_audio::decode_next_block(*d, block);
    if (!n || *n == 0) break;
    for (std::size_t i = 0; i < *n; i += d->channels()) out.push_back(block[i]);
    if (*n < block.size()) break;
  }
  return out;
}

// The silence of a tenth of a second or more heard nearest `frame` of the song: the song frame heard
// last before it and the first heard after it.
Break silence_near(const teska_testing::Heard& heard, double frame) {
  Break nearest;
  double before = -1;
  std::size_t quiet = 0;
  for (double at : heard.at) {
    if (at < 0) {
      ++quiet;
      continue;
    }
    if (quiet >= 20 && before >= 0 &&
        (nearest.last_before < 0 || std::fabs(before - frame) < std::fabs(nearest.last_before - frame)))
      nearest = Break{before, at};
    quiet = 0;
    before = at + teska_testing::kHeardBlock;
  }
  return nearest;
}

// Every 7th byte of 4 KB inverted from `at` (a share of the file's bytes) on, as a bad copy does.
void damage_as_a_bad_copy(const fs::path& file, double at) {
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto from = static_cast<std::size_t>(at * static_cast<double>(bytes.size()));
  for (std::size_t i = from; i < from + 4096 && i < bytes.size(); i += 7)
    bytes[i] = static_cast<char>(~bytes[i]);
  std::ofstream(file, std::ios::binary) << bytes;
}

// The bytes an ID3v2 tag takes at the start of a file.
std::size_t tag_size(const std::string& b) {
  if (b.size() < 10 || b.compare(0, 3, "ID3") != 0) return 0;
  auto u = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(b[i]) & 0x7F); };
  return 10 + (u(6) << 21 | u(7) << 14 | u(8) << 7 | u(9));
}

}  // namespace

// Files from real encoders, imported through "Add audio files…" with their clicks chosen for them,
// each played: on the recording the click's bursts fall on the backing's within 0.06 ms, the tone
// sounds at its pitch, and the song is as long as the file it was made from. Two MP3s carry tags
// between their frames a second and a half in, where the recording hears them: two tagged files
// joined whole (cat), and a 17.7 KB ID3v2 tag put between two frames of one file, as joining
// tagged files leaves them; nothing is told of either, and every burst after the tag falls on the
// click's within 1 ms.
TEST(AudioFilesOnDisplay, RealEncodersFilesPlayWithTheClickOnTheBeatAtTheirPitch) {
  Desk desk;
  ASSERT_NO_FATAL_FAILURE(set_up(desk, true));
  auto& [server, home, music, script] = desk;
  constexpr double kSeconds = 6;
  // An ID3v2 tag of 17.7 KB, one text frame, to put between two frames.
  const fs::path tag = music / "tag.id3";
  {
    constexpr std::size_t kTagBytes = 17700, kText = kTagBytes - 20;
    std::string bytes("ID3\x03\x00\x00", 6);
    for (int shift : {21, 14, 7, 0}) bytes += static_cast<char>(((kTagBytes - 10) >> shift) & 0x7F);
    bytes += "TXXX";
    for (int shift : {24, 16, 8, 0}) bytes += static_cast<char>((kText >> shift) & 0xFF);
    bytes += std::string(3, '\0');
    bytes.resize(kTagBytes, 'x');
    std::ofstream(tag, std::ios::binary) << bytes;
  }

  struct Format {
    const char* name;  // the song's name, and its file's
    const char* ext;
    std::uint32_t rate;
    const char* encode;  // from the source $in to $out
  } formats[] = {
      {"Lame VBR Tagged", "mp3", 44100,
       "convert -seed 3 -size 300x300 plasma:fractal $out.jpg && lame --quiet -V 2 --add-id3v2 --tt Song "
       "--ta Band "
       "--tl Album --ty 2024 --ti $out.jpg $in $out"},
      {"Lame CBR Tagged", "mp3", 48000, "lame --quiet -b 192 --add-id3v2 --tt Song --ta Band $in $out"},
      {"Flac 24", "flac", 44100, "sox -R $in -b 24 $out"},
      {"Ogg Vorbis", "ogg", 48000, "oggenc -Q --serial 1 $in -o $out"},
      {"Aiff 24", "aiff", 48000, "sox -R $in -b 24 $out"},
      {"Float Wav", "wav", 44100, "sox -R $in -e floating-point -b 32 $out"},
      {"Extensible Wav", "wav", 48000, "sox -R $in -b 24 $out"},
      {"Joined Tagged", "mp3", 44100,
       "sox -R $in $out.1.wav trim 0 1.5 && sox -R $in $out.2.wav trim 1.5 && "
       "lame --quiet -V 2 --add-id3v2 --tt One $out.1.wav $out.1.mp3 && "
       "lame --quiet -V 2 --add-id3v2 --tt Two $out.2.wav $out.2.mp3 && cat $out.1.mp3 $out.2.mp3 > $out"},
      // At 48 kHz and 192 kbit/s every frame takes 576 bytes: the 64th ends 1.54 s in (the first is
      // the LAME header).
      {"Tag Between Frames", "mp3", 48000,
       "lame --quiet -b 192 $in $out.whole.mp3 && head -c 36864 $out.whole.mp3 > $out && cat $tag >> $out && "
       "tail -c +36865 $out.whole.mp3 >> $out"},
  };
  std::vector<fs::path> backings;
  for (const auto& f : formats) {
    const auto source = music / (std::string(f.name) + ".source.wav");
    ASSERT_NO_FATAL_FAILURE(write_beat(source, f.rate, kSeconds, true));
    backings.push_back(music / (std::string(f.name) + "." + f.ext));
    std::string command = f.encode;
    for (auto [key, value] :
         {std::pair{"$in", in_quotes(source)}, std::pair{"$out", in_quotes(backings.back())},
          std::pair{"$tag", in_quotes(tag)}})
      for (auto at = command.find(key); at != std::string::npos; at = command.find(key, at + value.size()))
        command.replace(at, std::string(key).size(), value);
    ASSERT_NO_FATAL_FAILURE(run(command));
    ASSERT_NO_FATAL_FAILURE(
        write_beat(music / (std::string(f.name) + " click.wav"), f.rate, kSeconds, false));
  }

  Page page(home);
  ASSERT_TRUE(page.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  const std::string setlist = str(page.engine(), "setlist");
  answer_next_dialog(script, backings);
  auto imported = page.invoke("setlist_add_files", R"({"setlist":")" + setlist + "\"}");
  ASSERT_TRUE(imported.has_value()) << imported.error();
  ASSERT_EQ(num(parse(*imported), "added"), std::size(formats)) << *imported;
  EXPECT_TRUE(texts_under(*imported, "skipped").empty()) << *imported;
  EXPECT_TRUE(texts_under(*imported, "problems").empty()) << *imported;
  auto songs = songs_by_name(page);
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(songs.contains(f.name));
    answer_next_dialog(script, {music / (std::string(f.name) + " click.wav")});
    auto chosen = page.invoke("song_import_audio", R"({"id":")" + songs[f.name].id + R"(","role":"click"})");
    ASSERT_TRUE(chosen.has_value()) << chosen.error();
    EXPECT_TRUE(texts_under(*chosen, "problems").empty()) << *chosen;
  }
  songs = songs_by_name(page);
  ASSERT_NO_FATAL_FAILURE(route_both_on_heard4(page));

  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    // As long as the file it was made from, to the frame (an MP3's encoder delay and padding off),
    // once read through (files joined whole state the first one's length in their header).
    EXPECT_EQ(once<double>([&] { return songs_by_name(page)[f.name].seconds; }, kSeconds), kSeconds);
    EXPECT_TRUE(songs[f.name].problems.empty());
    ASSERT_EQ(command_answer(page, R"({"type": "SelectSong", "songId": ")" + songs[f.name].id + "\"}"),
              R"({"accepted":true})");
    ASSERT_EQ(command_answer(page, R"({"type": "Play"})"), R"({"accepted":true})");
    ASSERT_TRUE(page.engine_reads("context", "playing"));
    std::this_thread::sleep_for(500ms);
    const auto both = record_both(server.address(), 2.5, home.path() / (std::string(f.name) + ".raw")).get();
    ASSERT_EQ(command_answer(page, R"({"type": "Stop"})"), R"({"accepted":true})");

    const auto bursts = onsets(both.monitors);
    ASSERT_GE(bursts.size(), 3u) << "the click was heard";
    std::vector<double> lags_ms;
    for (std::size_t at : bursts) lags_ms.push_back(lag_at(both.monitors, both.pa, at) * 1000.0 / 48000.0);
    const double lag = median(lags_ms);
    EXPECT_LE(std::fabs(lag), 0.06) << "the backing's beat against the click, ms";
    keep(std::string("click_against_backing_ms_") + f.name, lag);
    // Every burst of the click has the backing's beside it, within 1 ms: none fell silent or moved.
    const auto beats = onsets(both.pa);
    ASSERT_FALSE(beats.empty()) << "the backing's bursts were heard";
    double widest_ms = 0;
    for (std::size_t at : bursts) {
      const auto nearest =
          std::ranges::min(beats, {}, [&](std::size_t b) { return b > at ? b - at : at - b; });
      const double apart_ms = (static_cast<double>(nearest) - static_cast<double>(at)) * 1000.0 / 48000.0;
      EXPECT_LE(std::fabs(apart_ms), 1.0)
          << "the backing's burst beside the click's at recorded frame " << at;
      widest_ms = std::max(widest_ms, std::fabs(apart_ms));
    }
    keep(std::string("click_against_backing_widest_ms_") + f.name, widest_ms);
    const double hz = pitch_between(both.pa, bursts[0] + 1440, bursts[1] - 1440);
    EXPECT_NEAR(hz, kToneHz, 2.0) << "the backing's pitch";
  }
  page.end_session();
}

namespace {

// Where each MPEG-1 Layer III frame of `bytes` starts, from its first on (no ID3v2 tag before it).
std::vector<std::size_t> mp3_frame_starts(const std::string& bytes) {
  static constexpr int kKbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static constexpr int kRates[] = {44100, 48000, 32000, 0};
  std::vector<std::size_t> at;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (std::size_t i = 0; i + 4 <= bytes.size();) {
    const int kbps = kKbps[byte(i + 2) >> 4], rate = kRates[(byte(i + 2) >> 2) & 3];
    if (byte(i) != 0xFF || (byte(i + 1) & 0xFE) != 0xFA || kbps == 0 || rate == 0) break;
    at.push_back(i);
    i += static_cast<std::size_t>(144000 * kbps / rate + ((byte(i + 2) >> 1) & 1));
  }
  return at;
}

// Whether every song of the library in `home` keeps what reading its `tracks` tracks through found
// (with each file's size and time).
bool every_song_read_through(const Home& home, std::size_t tracks) {
  std::size_t unread = 0;
  std::error_code ec;
  for (fs::directory_iterator it(home.library() / "songs", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string text = read_file(it->path() / "metadata.json");
    std::size_t read = 0;
    for (auto at = text.find("\"modifiedNs\""); at != std::string::npos;
         at = text.find("\"modifiedNs\"", at + 1))
      ++read;
    unread += read < tracks;
  }
  return unread == 0;
}

}  // namespace

// MP3s with 1 KB of junk spliced between two of their frames a second and a quarter in, as a bad
// join or a stream's recorder leaves it: made without a LAME header that counts their frames (lame
// -t: constant bitrate, variable bitrate at 48 and at 44.1 kHz) and with one. Each is imported
// through "Add audio files…" with the file it was spliced into as its click, so that the two are
// heard against the same samples: nothing is told of the junk, the song is as long as that file,
// and on the recording every burst of the click, after the junk as before it, has the backing's
// beside it within 1 ms (the bursts' lag within 0.06 ms). With TESKA_CONTROL_PROGRAM (another
// build: the one released before, say), the same files are played by it as well, in a home of its own,
// and its figures kept beside this build's; nothing is asserted of it.
TEST(AudioFilesOnDisplay, JunkBetweenMp3FramesLeavesTheBackingOnTheClick) {
  Desk desk;
  ASSERT_NO_FATAL_FAILURE(set_up(desk, true));
  auto& [server, home, music, script] = desk;
  constexpr double kSeconds = 6, kJunkAt = 1.25;
  struct Format {
    const char* name;  // the song's name, and its file's
    std::uint32_t rate;
    const char* encode;  // from the source $in to $out
    bool counted;        // a LAME header counts the frames
  } formats[] = {
      {"Junk CBR", 48000, "lame --quiet -t -b 192 $in $out", false},
      {"Junk VBR", 48000, "lame --quiet -t -V 2 $in $out", false},
      {"Junk VBR 44k", 44100, "lame --quiet -t -V 2 $in $out", false},
      {"Junk CBR Counted", 48000, "lame --quiet -b 192 $in $out", true},
      {"Junk VBR Counted", 48000, "lame --quiet -V 2 $in $out", true},
  };
  std::string junk(1024, '\0');
  std::uint32_t x = 0x9E3779B9u;
  for (auto& b : junk) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<char>(std::min<std::uint32_t>(x >> 24, 0xFE));  // no frame's sync word
  }
  std::vector<fs::path> backings;
  std::map<std::string, double> plays;  // seconds, as the file spliced into plays
  for (const auto& f : formats) {
    const auto source = music / (std::string(f.name) + ".source.wav");
    const auto click = music / (std::string(f.name) + " click.mp3");
    ASSERT_NO_FATAL_FAILURE(write_beat(source, f.rate, kSeconds, true));
    std::string command = f.encode;
    command.replace(command.find("$in"), 3, in_quotes(source));
    command.replace(command.find("$out"), 4, in_quotes(click));
    ASSERT_NO_FATAL_FAILURE(run(command));
    std::string bytes;
    {
      std::ifstream in(click, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto frames = mp3_frame_starts(bytes);
    const auto k = static_cast<std::size_t>(kJunkAt * f.rate / 1152) + (f.counted ? 1 : 0);
    ASSERT_GT(frames.size(), k + 100);
    backings.push_back(music / (std::string(f.name) + ".mp3"));
    std::ofstream(backings.back(), std::ios::binary)
        << bytes.substr(0, frames[k]) << junk << bytes.substr(frames[k]);
    const auto check = kiv_audio::check_audio_file(click);
    ASSERT_TRUE(check.has_value());
    plays[f.name] = static_cast<double>(check->plays) / f.rate;
  }

  // Plays every song in the program of `driver` in `at` and answers, for each, where the bursts of
  // the click and of the backing begin on the recording.
  struct Bursts {
    std::vector<std::size_t> click, backing;
    std::vector<double> lags_ms;
  };
  auto play_all = [&](Page& driver, Home& at, const fs::path& dialogs, bool control) {
    std::map<std::string, Bursts> heard;
    EXPECT_TRUE(at.wait_for_log("the page is up and following the engine"));
    const std::string setlist = str(parse(driver.invoke("engine_snapshot").value_or("{}")), "setlist");
    answer_next_dialog(dialogs, backings);
    auto imported = driver.invoke("setlist_add_files", R"({"setlist":")" + setlist + "\"}");
    EXPECT_TRUE(imported.has_value());
    if (!imported) return heard;
    EXPECT_EQ(num(parse(*imported), "added"), std::size(formats)) << *imported;
    auto songs = songs_by_name(driver);
    for (const auto& f : formats) {
      answer_next_dialog(dialogs, {music / (std::string(f.name) + " click.mp3")});
      auto chosen =
          driver.invoke("song_import_audio", R"({"id":")" + songs[f.name].id + R"(","role":"click"})");
      EXPECT_TRUE(chosen.has_value()) << f.name;
    }
    if (!control) {
      EXPECT_TRUE(texts_under(*imported, "problems").empty()) << *imported;
      EXPECT_TRUE(once<bool>([&] { return every_song_read_through(at, 2); }, true, 60s))
          << "the files read through";
    }
    songs = songs_by_name(driver);
    route_both_on_heard4(driver);
    for (const auto& f : formats) {
      SCOPED_TRACE(f.name);
      if (!control) {
        EXPECT_TRUE(songs[f.name].problems.empty()) << songs[f.name].problems.front();
        EXPECT_NEAR(songs[f.name].seconds, plays[f.name], 1e-6) << "as long as the file spliced into";
      }
      EXPECT_EQ(command_answer(driver, R"({"type": "SelectSong", "songId": ")" + songs[f.name].id + "\"}"),
                R"({"accepted":true})");
      EXPECT_EQ(command_answer(driver, R"({"type": "Play"})"), R"({"accepted":true})");
      EXPECT_TRUE(driver.engine_reads("context", "playing"));
      std::this_thread::sleep_for(200ms);
      const auto both = record_both(server.address(), 4.0, at.path() / (std::string(f.name) + ".raw")).get();
      EXPECT_EQ(command_answer(driver, R"({"type": "Stop"})"), R"({"accepted":true})");
      Bursts h{onsets(both.monitors), onsets(both.pa), {}};
      for (std::size_t burst : h.click)
        h.lags_ms.push_back(lag_at(both.monitors, both.pa, burst) * 1000.0 / 48000.0);
      heard[f.name] = std::move(h);
    }
    driver.end_session();
    return heard;
  };
  // How far the backing's burst nearest each of the click's lies from it, in ms (later: more).
  auto apart_ms = [](const Bursts& h) {
    std::vector<double> apart;
    for (std::size_t at : h.click) {
      if (h.backing.empty()) break;
      const auto nearest =
          std::ranges::min(h.backing, {}, [&](std::size_t b) { return b > at ? b - at : at - b; });
      apart.push_back((static_cast<double>(nearest) - static_cast<double>(at)) * 1000.0 / 48000.0);
    }
    return apart;
  };

  Page page(home);
  ASSERT_TRUE(page.start_program());
  const auto mine = play_all(page, home, script, false);
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(mine.contains(f.name));
    const Bursts& h = mine.at(f.name);
    // The recording begins before the junk and ends three seconds after it.
    ASSERT_GE(h.click.size(), 7u) << "the click was heard";
    const auto apart = apart_ms(h);
    double widest = 0;
    for (std::size_t i = 0; i < apart.size(); ++i) {
      EXPECT_LE(std::fabs(apart[i]), 1.0)
          << "the backing's burst beside the click's at recorded frame " << h.click[i];
      widest = std::max(widest, std::fabs(apart[i]));
    }
    EXPECT_LE(std::fabs(median(h.lags_ms)), 0.06) << "the backing's beat against the click, ms";
    keep(std::string("junk_between_frames_backing_against_click_ms_") + f.name, median(h.lags_ms));
    const std::vector<double> last(apart.end() - 3, apart.end());
    keep(std::string("junk_between_frames_backing_after_click_ms_") + f.name, median(last));
    keep(std::string("junk_between_frames_widest_apart_ms_") + f.name, widest);
  }

  if (const char* control_program = std::getenv("TESKA_CONTROL_PROGRAM")) {
    Home control_home;
    const fs::path control_script = control_home.path() / "dialogs.json";
    control_home.set_env("TESKA_TEST_DIALOGS", control_script.string());
    control_home.set_env("PULSE_SERVER", server.address());
    Page control(control_home);
    ASSERT_TRUE(control.start_program(control_program));
    const auto theirs = play_all(control, control_home, control_script, true);
    for (const auto& f : formats) {
      if (!theirs.contains(f.name) || theirs.at(f.name).click.size() < 3) continue;
      const auto apart = apart_ms(theirs.at(f.name));
      const std::vector<double> last(apart.end() - 3, apart.end());
      keep(std::string("junk_between_frames_backing_after_click_ms_") + f.name + "_control", median(last));
    }
  }
}

namespace {

// What the import, the song's line and the log say of a damaged stretch of a song's backing.
std::string damage_told(const std::string& song, const fs::path& file, const kiv_audio::FrameSpan& stretch) {
  auto clock = [](std::uint64_t f) { return kiv_shared::clock_text(kiv_shared::Frames{f}, 48000); };
  return "The backing of " + song + " (" + file.filename().string() + ") is damaged from " +
         clock(stretch.from) + " to " + clock(stretch.to) + "; TESKA plays silence there";
}

// The damaged stretch the decoder finds in `damaged`, as the import must tell it: one, about the
// middle of the song.
std::optional<kiv_audio::FrameSpan> the_one_damaged_stretch(const fs::path& damaged, double seconds) {
  auto check = kiv_audio::check_audio_file(damaged);
  EXPECT_TRUE(check.has_value());
  if (!check) return std::nullopt;
  EXPECT_EQ(check->damaged.size(), 1u);
  if (check->damaged.size() != 1u) return std::nullopt;
  EXPECT_NEAR(static_cast<double>(check->damaged[0].from) / 48000.0, seconds / 2, 0.6);
  return check->damaged[0];
}

// The damaged song `id`, whose backing `file` was made from `source` as `clean` and damaged in
// `stretch`, given `source` itself as its click (so the two are heard against the same samples) and
// played from three seconds before the damage to its end: the backing falls silent where the damage
// was told and no longer than `most_silence_ms`, comes back where it belongs in time (on the click's
// beat, the click unbroken beside it) and plays to the end of the song; the log tells the stretch as
// it plays. The figures go under `figure`.
void hear_damaged_song(Desk& desk, Page& page, const std::string& id, const fs::path& file,
                       const fs::path& clean, const kiv_audio::FrameSpan& stretch, double seconds,
                       const std::string& figure, double most_silence_ms) {
  auto& [server, home, music, script] = desk;
  const fs::path source = music / "source.wav";
  answer_next_dialog(script, {source});
  auto chosen = page.invoke("song_import_audio", R"({"id":")" + id + R"(","role":"click"})");
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_TRUE(texts_under(*chosen, "problems").empty()) << *chosen;

  const std::uint64_t from = stretch.from - 3 * 48000;
  ASSERT_EQ(command_answer(page, R"({"type": "SelectSong", "songId": ")" + id + "\"}"),
            R"({"accepted":true})");
  ASSERT_TRUE(page.invoke("transport_seek", R"({"position":)" + std::to_string(from) + "}").has_value());
  const std::uint64_t dropouts_before = num(page.engine(), "underruns");
  ASSERT_EQ(command_answer(page, R"({"type": "Play"})"), R"({"accepted":true})");
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  const double left = (seconds * 48000 - static_cast<double>(from)) / 48000.0;
  const auto both = record_both(server.address(), left + 2.0, home.path() / (figure + ".raw")).get();
  // A busy machine may make the audience hear a dropout besides: the program counts each.
  const std::uint64_t dropouts = num(page.engine(), "underruns") - dropouts_before;

  const auto song = decoded_left(clean);
  const auto pa = teska_testing::hear(both.pa, song, from);
  const auto monitors = teska_testing::hear(both.monitors, song, from);
  const auto gap = silence_near(pa, static_cast<double>(stretch.from));
  const auto span = heard_span(pa);
  ASSERT_GE(gap.first_after, 0) << "the backing came back after the damage: " << pa.first_breaks;
  const double silence_ms = (gap.first_after - gap.last_before) * 1000.0 / 48000.0;
  keep(figure + "_heard_to_end_s", span.last / 48000.0);
  keep(figure + "_silence_ms", silence_ms);
  keep(figure + "_silence_told_ms", static_cast<double>(stretch.to - stretch.from) * 1000.0 / 48000.0);
  EXPECT_NEAR(span.last / 48000.0, seconds, 0.05) << "heard to the end of the song";
  EXPECT_NEAR(gap.last_before, static_cast<double>(stretch.from), 48 * 30)
      << "silent where the damage was told";
  EXPECT_NEAR(gap.first_after, static_cast<double>(stretch.to), 48 * 30);
  EXPECT_LT(silence_ms, most_silence_ms);
  EXPECT_LE(pa.events, 1u + dropouts) << "one silence, no skip: " << pa.first_breaks;
  EXPECT_LE(monitors.events, dropouts) << "the click played on unbroken: " << monitors.first_breaks;
  EXPECT_LT(widest_apart(pa, monitors, 300), 2.0) << "after the damage the backing is on the click's beat";
  auto clock = [](std::uint64_t f) { return kiv_shared::clock_text(kiv_shared::Frames{f}, 48000); };
  EXPECT_TRUE(home.wait_for_log("a damaged stretch of a track plays as silence role=\"Backing\" file=\"" +
                                    file.filename().string() + "\" from=\"" + clock(stretch.from) +
                                    "\" to=\"" + clock(stretch.to) + "\"",
                                5s)
                  .has_value())
      << "in the log when it plays";
}

}  // namespace

// An MP3 damaged in the middle (every 7th byte of 4 KB inverted) and one with 2 KB of junk between
// its tag and its first frame, brought in through "Add audio files…": both come in whole; the
// damage is told on the song's line once read through after the answer, and in the log when it
// plays; played from shortly before the damage, the backing falls silent there and comes back where
// it belongs in time (the click, the undamaged file, plays unbroken beside it) and plays to its end.
TEST(AudioFilesOnDisplay, ADamagedMp3PlaysToItsEndWithSilenceWhereTheDamageWasToldInWords) {
  Desk desk;
  ASSERT_NO_FATAL_FAILURE(set_up(desk, true));
  auto& [server, home, music, script] = desk;
  constexpr double kSeconds = 12;
  const fs::path source = music / "source.wav", damaged = music / "Damaged.mp3", clean = music / "clean.mp3",
                 head = music / "Head.mp3";
  heard_backing(kSeconds, 0.3f)(source);
  ASSERT_NO_FATAL_FAILURE(
      run("lame --quiet -b 160 --add-id3v2 --tt Damaged " + in_quotes(source) + " " + in_quotes(clean)));
  fs::copy_file(clean, damaged);
  damage_as_a_bad_copy(damaged, 0.5);
  {
    std::ifstream in(clean, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    const std::size_t tag = tag_size(bytes);
    ASSERT_GT(tag, 0u);
    std::string junk(2048, '\0');
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(head, std::ios::binary) << bytes.substr(0, tag) << junk << bytes.substr(tag);
  }
  const auto stretch = the_one_damaged_stretch(damaged, kSeconds);
  ASSERT_TRUE(stretch.has_value());
  const std::string told = damage_told("Damaged", damaged, *stretch);

  Page page(home);
  ASSERT_TRUE(page.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  const std::string setlist = str(page.engine(), "setlist");
  answer_next_dialog(script, {damaged, head});
  auto imported = page.invoke("setlist_add_files", R"({"setlist":")" + setlist + "\"}");
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(num(parse(*imported), "added"), 2u) << "the junk-headed MP3 is not skipped: " << *imported;
  EXPECT_TRUE(texts_under(*imported, "problems").empty()) << "the answer tells what headers tell";
  EXPECT_EQ(problems_once(page, "Damaged", {told}), std::vector<std::string>{told}) << "once read through";
  auto songs = songs_by_name(page);
  ASSERT_TRUE(songs.contains("Damaged") && songs.contains("Head"));
  EXPECT_EQ(songs["Damaged"].seconds, kSeconds) << "the damaged song keeps its length";
  EXPECT_TRUE(songs["Head"].problems.empty());
  EXPECT_TRUE(page.page_shows(told)) << "on the song's line";
  EXPECT_TRUE(page.screenshot(artifacts() / "damaged-mp3-line.png"));
  ASSERT_NO_FATAL_FAILURE(route_both_on_heard4(page));
  ASSERT_NO_FATAL_FAILURE(hear_damaged_song(desk, page, songs["Damaged"].id, damaged, clean, *stretch,
                                            kSeconds, "damaged_mp3", 600));

  // The MP3 with junk after its tag plays.
  ASSERT_EQ(command_answer(page, R"({"type": "SelectSong", "songId": ")" + songs["Head"].id + "\"}"),
            R"({"accepted":true})");
  ASSERT_EQ(command_answer(page, R"({"type": "Play"})"), R"({"accepted":true})");
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  const auto head_heard = record_both(server.address(), 2.0, home.path() / "head.raw").get();
  EXPECT_TRUE(teska_testing::hear(head_heard.pa, decoded_left(head)).heard_for_most_of(1.5))
      << "the junk-headed MP3";
  page.end_session();
}

// A file cut short, in each format played (MP3, FLAC, Ogg Vorbis, AIFF, WAV), brought in through "Add
// audio files…": told with where it stops in the import's answer where its header and size tell it (a
// WAV, an AIFF short of its header, a FLAC by its last frames), else once read through, on its line
// and on the page; it lasts on the transport what the library says it plays.
TEST(AudioFilesOnDisplay, AFileCutShortIsToldWhereItStopsAndLastsWhatPlays) {
  Desk desk;
  ASSERT_NO_FATAL_FAILURE(set_up(desk, true));
  auto& [server, home, music, script] = desk;
  constexpr double kSeconds = 12;
  const fs::path source = music / "source.wav", clean = music / "clean.mp3";
  heard_backing(kSeconds, 0.3f)(source);
  ASSERT_NO_FATAL_FAILURE(run("lame --quiet -b 160 " + in_quotes(source) + " " + in_quotes(clean)));

  Page page(home);
  ASSERT_TRUE(page.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  const std::string setlist = str(page.engine(), "setlist");
  std::map<std::string, SongSeen> songs;
  // A file whose end is cut off is told as one that cannot be read past where it stops, of the length
  // it states (an Ogg stream states none that would tell), in the import's answer where its header
  // and size tell it (a WAV, an AIFF, a FLAC), else once read through; the transport's length is what
  // plays, as the library's (a FLAC's known only from the import's reading through).
  const fs::path whole_flac = music / "whole.flac", whole_ogg = music / "whole.ogg",
                 whole_aiff = music / "whole.aiff";
  ASSERT_NO_FATAL_FAILURE(run("flac -s " + in_quotes(source) + " -o " + in_quotes(whole_flac)));
  ASSERT_NO_FATAL_FAILURE(run("oggenc -Q --serial 1 " + in_quotes(source) + " -o " + in_quotes(whole_ogg)));
  ASSERT_NO_FATAL_FAILURE(run("sox -R " + in_quotes(source) + " " + in_quotes(whole_aiff)));
  for (const auto& [whole, cut] :
       {std::pair{clean, music / "Cut.mp3"}, std::pair{whole_flac, music / "Cut Flac.flac"},
        std::pair{whole_ogg, music / "Cut Ogg.ogg"}, std::pair{whole_aiff, music / "Cut Aiff.aiff"},
        std::pair{source, music / "Cut Wav.wav"}}) {
    SCOPED_TRACE(cut.filename().string());
    const std::string name = cut.stem().string();
    {
      std::ifstream in(whole, std::ios::binary);
      const std::string bytes(std::istreambuf_iterator<char>(in), {});
      std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10);
    }
    const auto check = kiv_audio::check_audio_file(cut);
    ASSERT_TRUE(check.has_value());
    auto clock = [](std::uint64_t f) { return kiv_shared::clock_text(kiv_shared::Frames{f}, 48000); };
    const bool states_more = check->states && *check->states > check->plays;
    EXPECT_EQ(states_more, cut.extension() != ".ogg");
    const std::string cut_told = "The backing of " + name + " (" + cut.filename().string() +
                                 ") cannot be read past " + clock(check->plays) +
                                 (states_more ? " of its " + clock(*check->states) : "") +
                                 "; TESKA plays the first " + clock(check->plays);
    answer_next_dialog(script, {cut});
    const auto imported_cut = page.invoke("setlist_add_files", R"({"setlist":")" + setlist + "\"}");
    ASSERT_TRUE(imported_cut.has_value()) << imported_cut.error();
    // What the header and the file's size tell is in the import's answer (a WAV's, an AIFF's, a
    // FLAC's by its last frames); an MP3's and an Ogg stream's cut only reading through finds.
    const bool told_at_once =
        cut.extension() == ".wav" || cut.extension() == ".aiff" || cut.extension() == ".flac";
    EXPECT_EQ(texts_under(*imported_cut, "problems"),
              told_at_once ? std::vector<std::string>{cut_told} : std::vector<std::string>{})
        << "the import's answer";
    const double seconds = static_cast<double>(check->plays) / 48000.0;
    EXPECT_LT(seconds, kSeconds * 0.7);
    EXPECT_EQ(problems_once(page, name, {cut_told}), std::vector<std::string>{cut_told})
        << "told once the file has been read through";
    songs = songs_by_name(page);
    ASSERT_TRUE(songs.contains(name));
    EXPECT_EQ(songs[name].seconds, seconds) << "the library counts what plays";
    EXPECT_TRUE(page.page_shows(cut_told)) << "on the song's line";
    ASSERT_EQ(command_answer(page, R"({"type": "SelectSong", "songId": ")" + songs[name].id + "\"}"),
              R"({"accepted":true})");
    EXPECT_NEAR(transport_length_once(page, songs[name].id, songs[name].seconds), songs[name].seconds, 0.001)
        << "the transport's length and the library's";
  }
  page.end_session();
}

// A FLAC and an Ogg Vorbis file damaged in the middle as a bad copy damages them, brought in through
// "Add audio files…": each comes in at its length, the damage told on its line once it has been read
// through after the import's answer, and plays to its end with silence where the damage was, the
// backing after it on the click's beat. An Ogg page lost takes all the audio it held: its silence
// may be longer than an MP3's or a FLAC's.
TEST(AudioFilesOnDisplay, ADamagedFlacAndOggPlayToTheirEndWithSilenceWhereTheDamageWas) {
  Desk desk;
  ASSERT_NO_FATAL_FAILURE(set_up(desk, true));
  auto& [server, home, music, script] = desk;
  constexpr double kSeconds = 8;
  const fs::path source = music / "source.wav";
  heard_backing(kSeconds, 0.3f)(source);
  struct Case {
    const char* song;
    const char* extension;
    const char* encode;  // the encoder's command, from "{in}" to "{out}"
    const char* figure;
    double most_silence_ms;
  } cases[] = {
      {"Broken Flac", ".flac", "flac -s {in} -o {out}", "damaged_flac", 600},
      {"Broken Ogg", ".ogg", "oggenc -Q --serial 1 {in} -o {out}", "damaged_ogg", 1500},
  };

  Page page(home);
  ASSERT_TRUE(page.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  const std::string setlist = str(page.engine(), "setlist");
  ASSERT_NO_FATAL_FAILURE(route_both_on_heard4(page));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.song);
    const fs::path clean = music / (std::string("clean") + c.extension),
                   damaged = music / (std::string(c.song) + c.extension);
    std::string command = c.encode;
    command.replace(command.find("{in}"), 4, in_quotes(source));
    command.replace(command.find("{out}"), 5, in_quotes(clean));
    ASSERT_NO_FATAL_FAILURE(run(command));
    fs::copy_file(clean, damaged);
    damage_as_a_bad_copy(damaged, 0.5);
    const auto stretch = the_one_damaged_stretch(damaged, kSeconds);
    ASSERT_TRUE(stretch.has_value());
    const std::string told = damage_told(c.song, damaged, *stretch);

    answer_next_dialog(script, {damaged});
    auto imported = page.invoke("setlist_add_files", R"({"setlist":")" + setlist + "\"}");
    ASSERT_TRUE(imported.has_value()) << imported.error();
    EXPECT_TRUE(texts_under(*imported, "problems").empty()) << "the answer tells what headers tell";
    EXPECT_EQ(problems_once(page, c.song, {told}), std::vector<std::string>{told}) << "once read through";
    auto songs = songs_by_name(page);
    ASSERT_TRUE(songs.contains(c.song));
    EXPECT_EQ(songs[c.song].seconds, kSeconds) << "the damaged song keeps its length";
    EXPECT_TRUE(page.page_shows(told)) << "on the song's line";
    ASSERT_NO_FATAL_FAILURE(hear_damaged_song(desk, page, songs[c.song].id, damaged, clean, *stretch,
                                              kSeconds, c.figure, c.most_silence_ms));
  }
  page.end_session();
}

// A take whose recorder stopped before it went back to its header (a WAV whose data and RIFF sizes
// are 0) and a FLAC written as a stream (it states no length), brought in through "Add audio
// files…": the take's answer, its line and the page say it states 0:00 but holds what it holds, and
// it plays all of it, to its end, as recorded off the interface; the stream's length, once read
// through, is the row's, the transport's and what the page shows in Show Mode (its length and the
// time left while it plays).
TEST(AudioFilesOnDisplay, ATakeWithoutItsLengthAndAFlacStreamPlayWhatTheyHoldForTheirLength) {
  Desk desk;
  ASSERT_NO_FATAL_FAILURE(set_up(desk, true));
  auto& [server, home, music, script] = desk;
  constexpr double kSeconds = 8;
  const fs::path source = music / "source.wav", take = music / "Take.wav", stream = music / "Stream.flac";
  heard_backing(kSeconds, 0.3f)(source);
  {
    std::ifstream in(source, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    const auto data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    bytes.replace(data + 4, 4, std::string(4, '\0'));
    bytes.replace(4, 4, std::string(4, '\0'));
    std::ofstream(take, std::ios::binary) << bytes;
  }
  ASSERT_NO_FATAL_FAILURE(
      run("{ sox -R " + in_quotes(source) +
          " -t raw - | flac -s --force-raw-format --endian=little --sign=signed --channels=2 "
          "--bps=16 --sample-rate=48000 -c - > " +
          in_quotes(stream) + "; }"));
  const std::string told = "The backing of Take (Take.wav) states 0:00 but holds 0:08; TESKA plays all 0:08";

  Page page(home);
  ASSERT_TRUE(page.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  const std::string setlist = str(page.engine(), "setlist");
  answer_next_dialog(script, {take, stream});
  auto imported = page.invoke("setlist_add_files", R"({"setlist":")" + setlist + "\"}");
  ASSERT_TRUE(imported.has_value()) << imported.error();
  ASSERT_EQ(num(parse(*imported), "added"), 2u) << *imported;
  EXPECT_EQ(texts_under(*imported, "problems"), std::vector<std::string>{told}) << "the import's answer";
  EXPECT_EQ(problems_once(page, "Take", {told}), std::vector<std::string>{told}) << "on its line";
  EXPECT_TRUE(page.page_shows(told));
  EXPECT_TRUE(page.screenshot(artifacts() / "take-without-its-length-line.png"));
  auto songs = songs_by_name(page);
  ASSERT_TRUE(songs.contains("Take") && songs.contains("Stream"));
  EXPECT_EQ(songs["Take"].seconds, kSeconds) << "it lasts what it holds";

  // The take plays all it holds, to its end.
  ASSERT_NO_FATAL_FAILURE(route_both_on_heard4(page));
  ASSERT_EQ(command_answer(page, R"({"type": "SelectSong", "songId": ")" + songs["Take"].id + "\"}"),
            R"({"accepted":true})");
  EXPECT_NEAR(transport_length_once(page, songs["Take"].id, kSeconds), kSeconds, 0.001);
  const std::uint64_t dropouts_before = num(page.engine(), "underruns");
  ASSERT_EQ(command_answer(page, R"({"type": "Play"})"), R"({"accepted":true})");
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  const auto both = record_both(server.address(), kSeconds + 2.0, home.path() / "take.raw").get();
  const std::uint64_t dropouts = num(page.engine(), "underruns") - dropouts_before;
  const auto heard = teska_testing::hear(both.pa, decoded_left(source));
  const auto span = heard_span(heard);
  keep("take_without_its_length_heard_to_s", span.last / 48000.0);
  EXPECT_TRUE(heard.heard_for_most_of(kSeconds)) << runs_of(heard);
  EXPECT_NEAR(span.last / 48000.0, kSeconds, 0.05) << "heard to its end: " << runs_of(heard);
  EXPECT_LE(heard.events, dropouts) << "heard whole: " << heard.first_breaks;
  ASSERT_EQ(command_answer(page, R"({"type": "Stop"})"), R"({"accepted":true})");

  // The stream, once read through: its row, the transport and the page in Show Mode.
  EXPECT_EQ(once<double>([&] { return songs_by_name(page)["Stream"].seconds; }, kSeconds), kSeconds)
      << "the row, once read through";
  EXPECT_TRUE(songs_by_name(page)["Stream"].problems.empty());
  ASSERT_EQ(command_answer(page, R"({"type": "SelectSong", "songId": ")" + songs["Stream"].id + "\"}"),
            R"({"accepted":true})");
  EXPECT_NEAR(transport_length_once(page, songs["Stream"].id, kSeconds), kSeconds, 0.001) << "the transport";
  ASSERT_TRUE(page.invoke("set_mode", R"({"mode": "show"})").has_value());
  EXPECT_EQ(page.waits_for("position", "0:00 / 0:08"), "0:00 / 0:08") << "its length on the page";
  EXPECT_EQ(page.waits_for("countdown", "\u22120:08"), "\u22120:08") << "the time left";
  ASSERT_EQ(command_answer(page, R"({"type": "Play"})"), R"({"accepted":true})");
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  // The time left counts down while it plays, against its length.
  const auto counting = once<bool>(
      [&] {
        const auto left = page.text("countdown").value_or("");
        return left.starts_with("\u22120:0") && left != "\u22120:08" && left != "\u22120:00";
      },
      true, 10s);
  EXPECT_TRUE(counting) << page.text("countdown").value_or("<none>");
  EXPECT_TRUE(page.text("position").value_or("").ends_with(" / 0:08"))
      << page.text("position").value_or("<none>");
  EXPECT_TRUE(page.screenshot(artifacts() / "flac-stream-show-mode.png"));
  ASSERT_EQ(command_answer(page, R"({"type": "Stop"})"), R"({"accepted":true})");
  ASSERT_TRUE(page.invoke("set_mode", R"({"mode": "backstage"})").has_value());
  page.end_session();
}

// A 44.1 kHz FLAC backing given a 48 kHz click: the answer of the click's import, the song's line and
// the library's problems say which track disagrees and what to do, before any Play; Play is refused
// as before. A library left so by a build that did not check files says it too when it opens.
TEST(AudioFilesOnDisplay, AClickAtAnotherRateIsToldWhenTheSongIsPutTogether) {
  Desk desk;
  ASSERT_NO_FATAL_FAILURE(set_up(desk, true));
  auto& [server, home, music, script] = desk;
  const fs::path backing = music / "Mixed.flac", click = music / "click.wav";
  ASSERT_NO_FATAL_FAILURE(
      run("sox -R -n -r 44100 -c 2 -b 16 " + in_quotes(backing) + " synth 4 sine 440 gain -6"));
  ASSERT_NO_FATAL_FAILURE(
      run("sox -R -n -r 48000 -c 1 -b 16 " + in_quotes(click) + " synth 4 sine 1000 gain -6"));

  Page page(home);
  const auto program = page.start_program();
  ASSERT_TRUE(program.has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  answer_next_dialog(script, {backing});
  ASSERT_TRUE(page.invoke("setlist_add_files", R"({"setlist":")" + str(page.engine(), "setlist") + "\"}")
                  .has_value());
  auto songs = songs_by_name(page);
  ASSERT_TRUE(songs.contains("Mixed"));
  answer_next_dialog(script, {click});
  const std::string told =
      "The click of Mixed is 48000 Hz and its backing 44100 Hz: TESKA cannot play the song until they agree; "
      "choose a click file at 44100 Hz";
  auto chosen = page.invoke("song_import_audio", R"({"id":")" + songs["Mixed"].id + R"(","role":"click"})");
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(texts_under(*chosen, "problems"), std::vector<std::string>{told}) << "the import's answer";
  // On the song, in the library's problems at the file that disagrees, and on the song's line.
  auto told_everywhere = [&](const char* shot) {
    EXPECT_EQ(problems_once(page, "Mixed", {told}), std::vector<std::string>{told}) << shot;
    const auto view = parse(page.invoke("library_snapshot").value_or("{}"));
    const auto* problems = view.find("problems");
    ASSERT_TRUE(problems && problems->kind() == json::Kind::Array && problems->as_array().size() == 1u) << shot;
    EXPECT_EQ(str(problems->as_array()[0], "where"), songs["Mixed"].folder + "/assets/click.wav");
    EXPECT_EQ(str(problems->as_array()[0], "message"), told);
    EXPECT_TRUE(page.page_shows(told)) << shot;
    EXPECT_TRUE(page.screenshot(artifacts() / shot));
  };
  ASSERT_NO_FATAL_FAILURE(told_everywhere("mixed-rate-line.png"));

  ASSERT_EQ(command_answer(page, R"({"type": "SelectSong", "songId": ")" + songs["Mixed"].id + "\"}"),
            R"({"accepted":true})");
  const auto play = command_answer(page, R"({"type": "Play"})");
  EXPECT_NE(
      play.find("this song's tracks disagree about sample rate: Click is 48000 Hz, the others are 44100 Hz"),
      std::string::npos)
      << play;

  // The same song as a build that did not check files left it: its documents say nothing of what
  // its files hold. Opened again, the library reads the tracks through in the background, tells it
  // all the same, and keeps what it found in the song's document.
  ASSERT_TRUE(close_like_the_desktop(*program));
  for (const auto until = Clock::now() + 20s; !process_gone(*program) && Clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(process_gone(*program));
  page.end_session();
  {
    const kiv_project::FolderProjectStore store{kiv_project::ProjectPaths(home.library())};
    auto stored = store.load_show();
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
    for (auto& [id, entry] : stored->songs) {
      for (auto& [role, asset] : entry.song.audio) asset.check.reset();
      ASSERT_TRUE(store.save_song(entry.folder, entry.song).has_value());
    }
  }
  ASSERT_EQ(read_file(home.library() / "songs" / songs["Mixed"].folder / "metadata.json").find("check"),
            std::string::npos);
  ASSERT_TRUE(page.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  ASSERT_NO_FATAL_FAILURE(told_everywhere("mixed-rate-unchecked-line.png"));
  const auto document = home.library() / "songs" / songs["Mixed"].folder / "metadata.json";
  EXPECT_TRUE(once<bool>([&] { return read_file(document).find("\"check\"") != std::string::npos; }, true))
      << "what was found is kept";
  page.end_session();
}

// A FLAC brought in whole and read through, then changed in the library behind the program's back:
// damaged as a bad copy damages it (the same size), or cut to 70 %. When its song is opened, the
// change is found (the file's size or time is not the one read) and the file read again: the song's
// line, the library's problems at the file and the page tell the damage or the cut in the words an
// import of such a file gets, and the song's length on the transport is what plays.
TEST(AudioFilesOnDisplay, AFileChangedAfterItsImportIsToldWhenItsSongIsOpenedAndLastsWhatPlays) {
  Desk desk;
  ASSERT_NO_FATAL_FAILURE(set_up(desk, true));
  auto& [server, home, music, script] = desk;
  constexpr double kSeconds = 12;
  const fs::path source = music / "source.wav";
  heard_backing(kSeconds, 0.3f)(source);
  const struct Case {
    const char* song;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"Damaged Later", [](const fs::path& f) { damage_as_a_bad_copy(f, 0.5); }},
      {"Cut Later", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) * 7 / 10); }},
  };

  Page page(home);
  ASSERT_TRUE(page.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  const std::string setlist = str(page.engine(), "setlist");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.song);
    const fs::path file = music / (std::string(c.song) + ".flac");
    ASSERT_NO_FATAL_FAILURE(run("flac -s " + in_quotes(source) + " -o " + in_quotes(file)));
    answer_next_dialog(script, {file});
    ASSERT_TRUE(page.invoke("setlist_add_files", R"({"setlist":")" + setlist + "\"}").has_value());
    auto song = songs_by_name(page)[c.song];
    const fs::path document = home.library() / "songs" / song.folder / "metadata.json";
    ASSERT_TRUE(once<bool>([&] { return read_file(document).find("\"check\"") != std::string::npos; }, true))
        << "read through after the import";
    ASSERT_TRUE(song.problems.empty());

    const fs::path copy = home.library() / "songs" / song.folder / "assets" / file.filename();
    c.change(copy);
    const auto found = kiv_audio::check_audio_file(copy);
    ASSERT_TRUE(found.has_value());
    const bool cut = found->plays < found->states.value_or(0);
    ASSERT_TRUE(cut || found->damaged.size() == 1u);
    auto clock = [](std::uint64_t f) { return kiv_shared::clock_text(kiv_shared::Frames{f}, 48000); };
    const std::string told = cut ? "The backing of " + std::string(c.song) + " (" + file.filename().string() +
                                       ") cannot be read past " + clock(found->plays) + " of its " +
                                       clock(*found->states) + "; TESKA plays the first " +
                                       clock(found->plays)
                                 : damage_told(c.song, copy, found->damaged[0]);

    // Opened: told on its line, in the library's problems at the file, and on the page.
    ASSERT_EQ(command_answer(page, R"({"type": "SelectSong", "songId": ")" + song.id + "\"}"),
              R"({"accepted":true})");
    EXPECT_EQ(problems_once(page, c.song, {told}), std::vector<std::string>{told});
    const auto problems = library_problems(page);
    EXPECT_NE(
        std::ranges::find(problems, std::pair{song.folder + "/assets/" + file.filename().string(), told}),
        problems.end());
    EXPECT_TRUE(page.page_shows(told));
    EXPECT_TRUE(page.screenshot(artifacts() / (song.folder + "-changed.png")));

    // Its length, on the line and on the transport, is what plays.
    const double plays = static_cast<double>(found->plays) / 48000.0;
    EXPECT_EQ(songs_by_name(page)[c.song].seconds, plays);
    EXPECT_NEAR(transport_length_once(page, song.id, plays), plays, 0.001);
  }
  page.end_session();
}

// The import of one long file through "Add audio files…" (a 24-bit FLAC, a 24-bit WAV, an MP3 at
// 320 kbit/s, a variable-rate MP3, an Ogg Vorbis file), to the answer, beside `cp` of the same file
// and `sync` of the copy and its folder, and beside another build of the program
// (TESKA_CONTROL_PROGRAM: an earlier build's, say) importing the same file in a home of its own,
// taken in turns on the same files (who goes first changes from one turn to the next), each once the work
// before it has ended (every build's reading through of the file after its answer included): the
// medians, in milliseconds, the import over `cp` + fsync and over the other build, and each
// program's answer to a command that does nothing (app_info) just before, the page's own share.
// TESKA_IMPORT_MINUTES sets the length (1 by default; 5 for the figures), TESKA_IMPORT_ROUNDS the
// turns (1 by default; 5 for the figures), TESKA_IMPORT_LOAD a number of threads kept busy the
// whole time (none by default: the figures on a loaded machine). Nothing is asserted of a time.
TEST(AudioFilesOnDisplay, ImportOfLongFilesBesideCpAndFsyncAndAnotherBuild) {
  const auto env_number = [](const char* name, double fallback) {
    const char* text = std::getenv(name);
    return text && std::atof(text) > 0 ? std::atof(text) : fallback;
  };
  const double minutes = env_number("TESKA_IMPORT_MINUTES", 1);
  const int rounds = static_cast<int>(env_number("TESKA_IMPORT_ROUNDS", 1));
  const int busy = static_cast<int>(env_number("TESKA_IMPORT_LOAD", 0));
  const char* control_program = std::getenv("TESKA_CONTROL_PROGRAM");
  Desk desk;
  ASSERT_NO_FATAL_FAILURE(set_up(desk, false));
  auto& [server, home, music, script] = desk;
  const fs::path wav = music / "Long.wav", mp3 = music / "Long.mp3", vbr = music / "Long VBR.mp3",
                 flac = music / "Long.flac", ogg = music / "Long.ogg";
  const auto seconds = std::to_string(static_cast<int>(minutes * 60));
  ASSERT_NO_FATAL_FAILURE(run("sox -R -n -r 44100 -c 2 -b 24 " + in_quotes(wav) + " synth " + seconds +
                              " pinknoise synth " + seconds + " sine amod 3 gain -12"));
  ASSERT_NO_FATAL_FAILURE(
      run("sox -R " + in_quotes(wav) + " -b 16 -t wav - | lame --quiet -b 320 - " + in_quotes(mp3)));
  ASSERT_NO_FATAL_FAILURE(
      run("sox -R " + in_quotes(wav) + " -b 16 -t wav - | lame --quiet -V 2 - " + in_quotes(vbr)));
  ASSERT_NO_FATAL_FAILURE(run("flac -s " + in_quotes(wav) + " -o " + in_quotes(flac)));
  ASSERT_NO_FATAL_FAILURE(run("oggenc -Q --serial 1 " + in_quotes(wav) + " -o " + in_quotes(ogg)));
  const std::vector<std::pair<fs::path, std::string>> files = {{flac, "a 24-bit flac"},
                                                               {wav, "a 24-bit wav"},
                                                               {mp3, "an MP3 at 320 kbit/s"},
                                                               {vbr, "a variable-rate MP3"},
                                                               {ogg, "an Ogg Vorbis file"}};

  // One program and its library per build, each in a home of its own.
  struct Program {
    std::string name;
    Home* home;
    std::unique_ptr<Driver> driver;
    fs::path script;
    std::string setlist;
  };
  Home control_home;
  std::vector<Program> programs;
  programs.push_back({"this build", &home, std::make_unique<Driver>(home), script, {}});
  if (control_program) {
    const fs::path control_script = control_home.path() / "dialogs.json";
    control_home.set_env("TESKA_TEST_DIALOGS", control_script.string());
    programs.push_back(
        {"the control build", &control_home, std::make_unique<Driver>(control_home), control_script, {}});
  }
  for (auto& p : programs) {
    ASSERT_TRUE(p.name == "this build" ? p.driver->start_program()
                                       : p.driver->start_program(control_program));
    ASSERT_TRUE(p.home->wait_for_log("the page is up and following the engine"));
    p.setlist = str(parse(p.driver->invoke("engine_snapshot").value_or("{}")), "setlist");
  }
  // Every build reads each copy through after its answer, and keeps what it found with the file's
  // size and time: that has ended before anything is timed.
  const auto every_song_read = [&] {
    std::size_t unread = 0;
    for (const auto& p : programs) {
      std::error_code ec;
      for (fs::directory_iterator it(p.home->library() / "songs", ec), end; !ec && it != end;
           it.increment(ec))
        unread += read_file(it->path() / "metadata.json").find("\"modifiedNs\"") == std::string::npos;
    }
    return unread == 0;
  };

  // Threads that keep cores busy, when asked for.
  std::atomic<bool> stop{false};
  std::vector<std::jthread> load;
  for (int i = 0; i < busy; ++i)
    load.emplace_back([&stop] {
      volatile double x = 1.0;
      while (!stop.load(std::memory_order_relaxed)) x = std::sin(x) + 1.0;
    });

  const fs::path copies = home.path() / "copies";
  std::map<std::string, std::map<std::string, std::vector<double>>> ms;  // file -> who -> times
  std::map<std::string, std::vector<double>> page_ms;                    // who -> app_info times
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [file, what] : files) {
      // `cp` + fsync first, then each build; who goes first changes from one turn to the next.
      const std::size_t takers = programs.size() + 1;
      for (std::size_t k = 0; k < takers; ++k) {
        const std::size_t who = (k + static_cast<std::size_t>(round)) % takers;
        ASSERT_TRUE(once<bool>(every_song_read, true, 120s));
        ASSERT_NO_FATAL_FAILURE(run("sync"));
        if (who == 0) {
          // `cp` and fsync of the copy and of its folder, as the import makes its copy safe.
          fs::remove_all(copies);
          fs::create_directories(copies);
          ASSERT_NO_FATAL_FAILURE(run("sync"));
          const auto t = Clock::now();
          ASSERT_NO_FATAL_FAILURE(run("cp " + in_quotes(file) + " " + in_quotes(copies) + " && sync " +
                                      in_quotes(copies / file.filename()) + " " + in_quotes(copies)));
          ms[what]["cp + fsync"].push_back(ms_since(t));
          continue;
        }
        auto& p = programs[who - 1];
        auto t = Clock::now();
        ASSERT_TRUE(p.driver->invoke("app_info").has_value());
        page_ms[p.name].push_back(ms_since(t));
        answer_next_dialog(p.script, {file});
        t = Clock::now();
        auto imported = p.driver->invoke("setlist_add_files", R"({"setlist":")" + p.setlist + "\"}");
        ms[what][p.name].push_back(ms_since(t));
        ASSERT_TRUE(imported.has_value()) << p.name << ": " << imported.error();
        ASSERT_EQ(num(parse(*imported), "added"), 1u) << p.name << ": " << *imported;
      }
    }
  }
  stop = true;
  load.clear();
  for (auto& p : programs) p.driver->end_session();
  const std::string length = std::to_string(static_cast<int>(minutes * 60)) + " s" +
                             (busy > 0 ? " beside " + std::to_string(busy) + " busy threads" : "");
  for (const auto& [what, who] : ms) {
    for (const auto& [name, times] : who)
      keep("import of " + what + " of " + length + ": " + name + ", median of " +
               std::to_string(times.size()) + " (ms)",
           median(times));
    keep("import of " + what + " of " + length + ": this build over cp + fsync",
         median(who.at("this build")) / median(who.at("cp + fsync")));
    if (who.contains("the control build")) {
      keep("import of " + what + " of " + length + ": the control build over cp + fsync",
           median(who.at("the control build")) / median(who.at("cp + fsync")));
      keep("import of " + what + " of " + length + ": this build over the control build",
           median(who.at("this build")) / median(who.at("the control build")));
    }
  }
  for (const auto& [name, times] : page_ms)
    keep("app_info answered during the imports" +
             (busy > 0 ? " beside " + std::to_string(busy) + " busy threads" : std::string()) + ": " + name +
             ", median of " + std::to_string(times.size()) + " (ms)",
         median(times));
}

namespace {

// The journey of a backing rewritten under its playing song: each song plays from 0:03 of its
// 0:10, its backing (the library's copy) is changed at 0:04 with the musician's own tools, and the
// interface is recorded to past the song's end. The backing is heard against the file it was, and
// against the take written over it; the click, where the song has one, against itself.
struct Rewrite {
  const char* song;
  bool click;
  enum class How { CutBehind, CutAhead, Take, RenamedOver } how;
};

constexpr std::uint32_t kChangeRate = 48000;
constexpr double kChangeAt = 4.0, kPlayFrom = 3.0, kLength = 10.0, kTakeLength = 5.0;

// What each change is and what follows from it.
struct Change {
  Rewrite::How how;
  // The musician's command: {file} the backing's copy in the library, {take} the take, {new} a file
  // beside it.
  std::string command;
  // Where the backing's own audio is heard to; -1: as far as it was read ahead of the change.
  double kept;
  double take_heard;  // where the take written over it is heard to; -1: none is
  double lasts;       // the file's length, read through again
  // The words after "<song>'s backing changed while playing: <file>": {at} where the song was when
  // it was told, {end} how the song goes on after the backing (`alone_end` without a click).
  std::string told;
  std::string alone_end;
};

const Change& change_of(Rewrite::How how) {
  static const std::vector<Change> changes{
      {Rewrite::How::CutBehind, "truncate -s " + std::to_string(44 + 3 * kChangeRate * 4) + " {file}", -1, -1, 3.0,
       " was rewritten and now ends at 0:03, before {at} where the song was; the backing is silent from there{end}",
       ", and the song ends there"},
      {Rewrite::How::CutAhead, "truncate -s " + std::to_string(44 + 7 * kChangeRate * 4) + " {file}", 7.0, -1, 7.0,
       " was rewritten and now lasts 0:07; TESKA plays it as it is now from {at} to 0:07{end}", ""},
      {Rewrite::How::Take, "cp {take} {file}", -1, kTakeLength, kTakeLength,
       " was rewritten and now lasts 0:05; TESKA plays it as it is now from {at} to 0:05{end}", ""},
      {Rewrite::How::RenamedOver, "cp {take} {new} && mv {new} {file}", kLength, -1, kTakeLength,
       " was replaced by another file; TESKA plays the one it opened to its end, and the new one from the song's "
       "next start",
       ""},
  };
  const auto found = std::ranges::find(changes, how, &Change::how);
  return *found;
}

std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [key, value] : fields)
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  return text;
}

// The take written over a backing: the hearing song from its 20th second on, so that every stretch
// of it is unlike the backing's at the same place.
constexpr std::size_t kTakeFrom = 20 * kChangeRate;

void write_take(const fs::path& file) {
  teska_testing::write_wav16(file, kChangeRate, 2, static_cast<std::size_t>(kTakeLength * kChangeRate),
                             [](std::size_t first, std::vector<float>& chunk) {
                               for (std::size_t i = 0; i < chunk.size() / 2; ++i)
                                 chunk[2 * i] = chunk[2 * i + 1] = teska_testing::backing_at(kTakeFrom + first + i, true, 0.3f);
                             });
}

// What one program did with one song.
struct Rewritten {
  double backing_to = -1;  // the last second of the backing's own audio heard
  double take_from = -1, take_to = -1;  // the take written over it, heard from and to (song seconds)
  double click_to = -1;                 // the last second of the click heard
  bool backing_silent_after = false;    // nothing else heard on the PA after its last audio
  std::size_t click_breaks = 0, backing_breaks = 0, take_breaks = 0, dropouts = 0;
  std::string breaks;  // where they were, for a failure's message
  double words_ms = -1;  // from the change to the stage's words (-1: none within the bound)
  std::string words;
  double transport_length = -1;  // the transport's length once the words showed, seconds
  double transport_length_later = -1;  // and a second after the change (-1: the song was over)
};

// Where the PA's recording is silent from the block after `heard`'s last audio on.
bool silent_after(const std::vector<float>& pa, const teska_testing::Heard& a, const teska_testing::Heard* b) {
  std::size_t last = 0;
  for (const auto* h : {&a, b})
    if (h)
      for (std::size_t k = 0; k < h->at.size(); ++k)
        if (h->at[k] >= 0) last = std::max(last, k + 1);
  for (std::size_t i = (last + 1) * teska_testing::kHeardBlock; i < pa.size(); ++i)
    if (std::fabs(pa[i]) > 0.002f) return false;
  return true;
}

// Plays `song` (its backing the library's copy `backing`) from 0:03, changes the backing at 0:04 as
// `how` says, and hears what follows. `words` bounds the wait for the stage's words.
Rewritten play_and_rewrite(Desk& desk, Page& page, const std::string& id, const fs::path& backing, Rewrite::How how,
                           bool click, std::chrono::milliseconds words, const std::vector<float>& source,
                           const std::vector<float>& take, const std::string& name) {
  auto& [server, home, music, script] = desk;
  Rewritten r;
  EXPECT_EQ(command_answer(page, R"({"type": "SelectSong", "songId": ")" + id + "\"}"), R"({"accepted":true})");
  EXPECT_TRUE(page.invoke("transport_seek", R"({"position":)" + std::to_string(kPlayFrom * kChangeRate) + "}").has_value());
  const std::uint64_t dropouts_before = num(page.engine(), "underruns");
  EXPECT_EQ(command_answer(page, R"({"type": "Play"})"), R"({"accepted":true})");
  EXPECT_TRUE(page.engine_reads("context", "playing"));
  const double seconds = (click ? kLength : 8.0) - kPlayFrom + 1.5;
  auto recording = record_both(server.address(), seconds, home.path() / (name + ".raw"));
  // At 0:04 of the song, as the engine reports it.
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms))
    if (num(page.engine(), "position") >= static_cast<std::uint64_t>(kChangeAt * kChangeRate)) break;
  const auto changed = Clock::now();
  run(filled(change_of(how).command, {{"{file}", in_quotes(backing)},
                                      {"{take}", in_quotes(music / "take.wav")},
                                      {"{new}", in_quotes(music / "new.wav")}}));
  for (const auto until = changed + words; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    const auto line = page.text("stage-file-changes");
    if (line && !line->empty()) {
      r.words_ms = std::chrono::duration<double, std::milli>(Clock::now() - changed).count();
      r.words = *line;
      const auto engine = page.engine();
      if (str(engine, "song") == id) r.transport_length = static_cast<double>(num(engine, "duration")) / kChangeRate;
      break;
    }
  }
  std::this_thread::sleep_until(changed + 1s);
  if (const auto engine = page.engine(); str(engine, "song") == id && str(engine, "context") == "playing")
    r.transport_length_later = static_cast<double>(num(engine, "duration")) / kChangeRate;
  const auto both = recording.get();
  r.dropouts = num(page.engine(), "underruns") - dropouts_before;
  const auto from = static_cast<std::size_t>(kPlayFrom * kChangeRate);
  const auto pa = teska_testing::hear(both.pa, source, from);
  r.backing_to = heard_span(pa).last / kChangeRate;
  r.backing_breaks = pa.events;
  r.breaks = "backing: " + pa.first_breaks;
  std::optional<teska_testing::Heard> new_take;
  if (how == Rewrite::How::Take) {
    new_take = teska_testing::hear(both.pa, take, static_cast<std::size_t>(kChangeAt * kChangeRate));
    const auto span = heard_span(*new_take);
    r.take_from = span.first / kChangeRate;
    r.take_to = span.last / kChangeRate;
    r.take_breaks = new_take->events;
    r.breaks += "; take: " + new_take->first_breaks;
  }
  r.backing_silent_after = silent_after(both.pa, pa, new_take ? &*new_take : nullptr);
  if (click) {
    const auto monitors = teska_testing::hear(both.monitors, source, from);
    r.click_to = heard_span(monitors).last / kChangeRate;
    r.click_breaks = monitors.events;
    r.breaks += "; click: " + monitors.first_breaks;
  }
  return r;
}

}  // namespace

// A backing rewritten in place under its playing song, at 0:04 of 0:10, with the musician's own
// tools: cut to 0:03 (behind the play head) or to 0:07 (ahead of it) with `truncate`, or a shorter
// take (0:05) copied over it with `cp`; and, beside, a new file renamed over it with `mv`. Songs with
// a click and songs of a backing alone. Recorded off the interface: no output breaks; the click
// plays on to the song's end whatever became of the backing; the backing plays its own audio as far
// as the file still holds it (what was already read ahead of a cut behind the play head), the take written over
// it at the song's own time to the take's end, and the file it opened whole when another was renamed
// over it; nothing else is heard on the PA after. The stage says at once, in words, which song, which
// role, which file and what plays now, and the song's line says it too; the transport's length is
// what the song now plays; once the file has been read through, the song's length in the library
// is the new file's. The figures: for each song, where the backing and the click were heard to and
// how soon the words showed, and the same for another build (TESKA_CONTROL_PROGRAM: the one released before, say).
TEST(AudioFilesOnDisplay, ABackingRewrittenUnderItsPlayingSongIsToldAndPlaysAsFarAsItsAudioGoes) {
  const char* control_program = std::getenv("TESKA_CONTROL_PROGRAM");
  const std::vector<Rewrite> rewrites{
      {"Cut Behind", true, Rewrite::How::CutBehind},   {"Cut Ahead", true, Rewrite::How::CutAhead},
      {"New Take", true, Rewrite::How::Take},          {"Renamed Over", true, Rewrite::How::RenamedOver},
      {"Cut Behind Alone", false, Rewrite::How::CutBehind}, {"Cut Ahead Alone", false, Rewrite::How::CutAhead},
      {"New Take Alone", false, Rewrite::How::Take},
  };
  struct Build {
    std::string name;
    std::optional<std::string> binary;
  };
  std::vector<Build> builds{{"this build", std::nullopt}};
  if (control_program) builds.push_back({"the control build", std::string(control_program)});

  for (const auto& build : builds) {
    SCOPED_TRACE(build.name);
    const bool ours = !build.binary;
    Desk desk;
    ASSERT_NO_FATAL_FAILURE(set_up(desk, true));
    auto& [server, home, music, script] = desk;
    const fs::path source = music / "source.wav";
    heard_backing(kLength, 0.3f)(source);
    write_take(music / "take.wav");
    const auto source_left = decoded_left(source);
    const auto take_left = [&] {
      // The take as the song's frames hear it: its own audio from the song's start.
      return decoded_left(music / "take.wav");
    }();
    std::vector<fs::path> files;
    for (const auto& w : rewrites) {
      files.push_back(music / (std::string(w.song) + ".wav"));
      fs::copy_file(source, files.back());
    }

    Page page(home);
    ASSERT_TRUE(build.binary ? page.start_program(*build.binary) : page.start_program());
    ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
    const std::string setlist = str(page.engine(), "setlist");
    answer_next_dialog(script, files);
    ASSERT_TRUE(page.invoke("setlist_add_files", R"({"setlist":")" + setlist + "\"}").has_value());
    auto songs = songs_by_name(page);
    for (const auto& w : rewrites) {
      ASSERT_TRUE(songs.contains(w.song)) << w.song;
      if (!w.click) continue;
      answer_next_dialog(script, {source});
      ASSERT_TRUE(page.invoke("song_import_audio", R"({"id":")" + songs[w.song].id + R"(","role":"click"})").has_value());
    }
    // Each file read through after its import (so that what changes later is a change).
    if (ours)
      for (const auto& w : rewrites) {
        const fs::path document = home.library() / "songs" / songs[w.song].folder / "metadata.json";
        ASSERT_TRUE(once<bool>([&] { return read_file(document).find("\"modifiedNs\"") != std::string::npos; }, true));
      }
    ASSERT_NO_FATAL_FAILURE(route_both_on_heard4(page));
    ASSERT_TRUE(page.invoke("set_mode", R"({"mode": "show"})").has_value());

    for (std::size_t k = 0; k < rewrites.size(); ++k) {
      const Rewrite& w = rewrites[k];
      SCOPED_TRACE(w.song);
      const auto& song = songs[w.song];
      const fs::path copy = home.library() / "songs" / song.folder / "assets" / files[k].filename();
      ASSERT_TRUE(fs::exists(copy)) << copy;
      const std::string figure = std::string(ours ? "" : "control: ") + w.song;
      const auto r = play_and_rewrite(desk, page, song.id, copy, w.how, w.click, ours ? 10s : 3s, source_left,
                                      take_left, std::string(ours ? "" : "control-") + song.folder);
      keep(figure + ": backing heard to (s)", r.backing_to);
      if (w.how == Rewrite::How::Take) keep(figure + ": the take heard to (s)", r.take_to);
      if (w.click) keep(figure + ": click heard to (s)", r.click_to);
      keep(figure + ": words on the stage after the change (ms)", r.words_ms);
      keep(figure + ": the transport's length a second after the change (s)", r.transport_length_later);
      keep(figure + ": dropouts counted while it played", static_cast<double>(r.dropouts));
      keep(figure + ": breaks heard in the backing where it kept its audio", static_cast<double>(r.backing_breaks));
      if (w.how == Rewrite::How::Take) keep(figure + ": breaks heard in the take", static_cast<double>(r.take_breaks));
      if (w.click) keep(figure + ": breaks heard in the click", static_cast<double>(r.click_breaks));
      if (r.backing_breaks + r.click_breaks + r.take_breaks > 0) std::cout << figure << ": where the breaks were: " << r.breaks << "\n";
      if (!ours) {
        keep(figure + ": the song's length on its line after (s)", songs_by_name(page)[w.song].seconds);
        continue;
      }

      // What was heard: no output broke, whatever became of the backing's file.
      const Change& change = change_of(w.how);
      if (change.kept > 0) {
        EXPECT_NEAR(r.backing_to, change.kept, 0.05) << "the backing plays as far as the file holds it";
      } else {
        // Behind the play head, or written over: what had been read ahead of the change plays.
        EXPECT_GE(r.backing_to, kChangeAt);
        EXPECT_LE(r.backing_to, kChangeAt + 1.0);
      }
      EXPECT_EQ(r.backing_breaks, 0u) << "the backing unbroken where it kept its audio: " << r.breaks;
      if (change.take_heard > 0) {
        EXPECT_NEAR(r.take_from, r.backing_to, 0.05) << "the take follows where the backing broke off";
        EXPECT_NEAR(r.take_to, change.take_heard, 0.05) << "and plays to its end";
        EXPECT_EQ(r.take_breaks, 0u) << "unbroken: " << r.breaks;
      }
      EXPECT_TRUE(r.backing_silent_after) << "nothing else on the PA after";
      if (w.click) {
        EXPECT_NEAR(r.click_to, kLength, 0.05) << "the click plays on to the song's end";
        EXPECT_EQ(r.click_breaks, 0u) << "the click unbroken: " << r.breaks;
      }

      // What was told: on the stage and on the song's line, the same words.
      const std::string head = std::string(w.song) + "'s backing changed while playing: " + files[k].filename().string();
      const std::string end = w.click ? ", then the song plays on without it to 0:10" : change.alone_end;
      std::vector<std::string> told;
      for (const std::string at : {"0:04", "0:05"}) told.push_back(head + filled(change.told, {{"{at}", at}, {"{end}", end}}));
      EXPECT_GE(r.words_ms, 0) << "told on the stage";
      EXPECT_NE(std::ranges::find(told, r.words), told.end()) << r.words;
      const auto line = songs_by_name(page)[w.song].problems;
      ASSERT_FALSE(line.empty());
      EXPECT_EQ(line.front(), r.words) << "on the song's line";
      EXPECT_TRUE(home.wait_for_log("a song's file changed while it played problem=\"" + r.words + "\"", 5s).has_value())
          << "in the log";
      // The transport's length is what the song plays now.
      if (w.how == Rewrite::How::CutAhead && !w.click) {
        EXPECT_DOUBLE_EQ(r.transport_length, 7.0);
      }
      if (w.click) {
        EXPECT_DOUBLE_EQ(r.transport_length, kLength);
      }
      // Read through again: the song's length in the library is the new file's.
      const double on_line = once<double>([&] { return songs_by_name(page)[w.song].seconds; }, change.lasts);
      keep(figure + ": the song's length on its line after (s)", on_line);
      EXPECT_EQ(on_line, change.lasts);
    }
    EXPECT_TRUE(page.screenshot(artifacts() / (ours ? "rewritten-while-playing.png" : "rewritten-while-playing-control.png")));
    page.end_session();
  }
}
