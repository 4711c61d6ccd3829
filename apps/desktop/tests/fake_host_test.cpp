// The application state on the real audio engine over the fake device host: what the engine
// snapshot reports before and after a song has loaded.
#include "sondo/fake/fake_host.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "audio/sondo_backend.hpp"
#include "audio/sondo_engine.hpp"

namespace kiv_desktop {
namespace {

namespace fs = std::filesystem;

// A 16-bit PCM WAV file of silence.
void write_wav(const fs::path& path, std::uint32_t rate, std::uint16_t channels, std::uint32_t frames) {
  // Opening the stream creates the file but not its folders.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  // WAV numbers are stored lowest byte first: 44100 is 0xAC44 and goes out as 44 AC 00 00.
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const auto u16 = [&](std::uint16_t v) {
    out.put(static_cast<char>(v & 0xFF));
    out.put(static_cast<char>(v >> 8));
  };
  // Two bytes per sample: 4410 stereo frames make 17640 bytes.
  const std::uint32_t data = frames * channels * 2u;
  out << "RIFF";
  // Counts what follows this field: 4 bytes of WAVE, 24 of format chunk and 8 of data header, then
  // the samples.
  u32(36 + data);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  // Bytes per second, 176400 for 44.1 kHz stereo; the next field is the bytes per frame, 4.
  u32(rate * channels * 2u);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out << "data";
  u32(data);
  const std::vector<char> silence(data, 0);
  out.write(silence.data(), static_cast<std::streamsize>(silence.size()));
}

// Swaps the fixture's audio parts for the real backend and engine, both on one fake host, so the
// device listed is also the one played on.
class FakeHostApp : public desktop_testing::HeadlessApp {
 public:
  std::shared_ptr<sondo::FakeHost> host = sondo::FakeHost::create();

  FakeHostApp() {
    host->add_endpoint(sondo::FakeEndpoint{.id = "pa", .name = "PA", .channels = 2, .sample_rate = 48000});
    parts.audio_backend = std::make_shared<kiv_audio::SondoBackend>(host);
    // The function holds its own share of the host, so it can run after the constructor has
    // returned.
    parts.start_audio_engine = [h = host] { return kiv_audio::start_audio_engine({.host = h}); };
  }
};

TEST_F(FakeHostApp, TheSnapshotNamesTheSoundServerAndReportsTheDefaultRateUntilASongLoads) {
  const std::string before = ok("engine_snapshot");
  EXPECT_NE(before.find(R"("duration":0,"sampleRate":48000,)"), std::string::npos) << before;
  EXPECT_NE(before.find(R"("features":{"audio":{"state":"available"},"playback":{"state":"available"},)"),
            std::string::npos)
      << before;
  EXPECT_NE(before.find(R"("audioBackend":"PulseAudio","midiBackend":"fake","underruns":0,)"), std::string::npos)
      << before;
  EXPECT_EQ(ok("audio_devices"),
            R"([{"id":"pa","name":"PA","outputChannels":2,"defaultSampleRate":48000,"isDefault":true}])");

  // A song at 44.1 kHz, 0.1 s long, loads on the interface and the snapshot takes its rate.
  const fs::path root = folder / "Library";
  // Written before the library is opened and the setlist selected, because selecting loads Alpha,
  // its first song.
  write_wav(root / "songs" / "alpha" / "assets" / "backing.wav", 44100, 2, 4410);
  open_library(root.string());
  ASSERT_EQ(ok("engine_dispatch",
               R"({"command":{"type":"SelectSetlist","setlistId":")" + library.main.to_string() + "\"}}"),
            R"({"accepted":true})");
  const std::string after = ok("engine_snapshot");
  // The duration counts frames at the file's own rate. The endpoint runs at 48000, where the same
  // 0.1 s would be 4800 frames, so 4410 shows that the song's rate is reported.
  EXPECT_NE(after.find(R"("position":0,"duration":4410,"sampleRate":44100,)"), std::string::npos) << after;
}

}  // namespace
}  // namespace kiv_desktop
