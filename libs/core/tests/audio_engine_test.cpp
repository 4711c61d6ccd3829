/*
 * Checks three things: the text of engine errors, the silent engine, and the lookups an audio
 * backend offers on top of its device lists. The silent engine is driven through a table of
 * operations, its status and debug text compared after each one. The backend lookups are run
 * against a small fake whose device lists and error a test sets directly. No sound device is
 * opened and no song file is needed, so the tests run on a machine without audio.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/audio_backend.hpp"
#include "core/null_audio_engine.hpp"

using namespace kiv_core;
using kiv_shared::AudioDeviceId;

TEST(AudioEngineErrors, ReadAsTheMusicianSeesThem) {
  const std::vector<std::pair<EngineError, std::string>> cases{
      {{EngineError::NoInterface{}}, "no audio interface is connected"},
      {{EngineError::CannotPlay{"it runs at 22050 Hz"}},
       "the audio interface cannot play this song: it runs at 22050 Hz"},
      {{EngineError::Message{"as it is"}}, "as it is"},
      {{EngineError::Stopped{}}, "the audio engine has stopped"},
  };
  // A reason carried by the error follows the fixed sentence after a colon, while a Message is
  // shown alone with no prefix.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

// The silent engine: each step is one operation, then the status it must leave.
TEST(NullAudioEngine, RemembersOnlyAPositionAndWhetherItPlays) {
  // The position is a plain number so that the same value can build both the expected status and
  // the expected debug text.
  struct Step {
    std::string what;
    std::function<void(NullAudioEngine&)> run;
    std::uint64_t position;
    bool playing;
  };
  // The steps share one engine, so each expectation rests on the steps before it: play reports
  // 96000 only because the earlier seek left it there. Inserting or reordering a step changes what
  // the later ones must expect.
  const std::vector<Step> steps{
      {"fresh", [](auto&) {}, 0, false},
      {"seek to 96000", [](auto& e) { ASSERT_TRUE(e.seek(Frames{96000})); }, 96000, false},
      {"play", [](auto& e) { ASSERT_TRUE(e.play()); }, 96000, true},
      {"halt keeps the position", [](auto& e) { e.halt(); }, 96000, false},
      {"play again", [](auto& e) { ASSERT_TRUE(e.play()); }, 96000, true},
      {"pause", [](auto& e) { ASSERT_TRUE(e.pause()); }, 96000, false},
      {"stop rewinds", [](auto& e) { ASSERT_TRUE(e.stop()); }, 0, false},
      {"seek while stopped", [](auto& e) { ASSERT_TRUE(e.seek(Frames{5})); }, 5, false},
      {"stop rewinds even when stopped", [](auto& e) { ASSERT_TRUE(e.stop()); }, 0, false},
      {"load changes nothing",
       [](auto& e) {
         // The position and the playing flag are set first, so a load that reset either would show
         // up as something other than 7 and true.
         ASSERT_TRUE(e.seek(Frames{7}));
         ASSERT_TRUE(e.play());
         ASSERT_TRUE(e.load_song(LoadRequest{}));
       },
       7, true},
  };
  NullAudioEngine engine;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run(engine);
    const auto status = engine.status();
    // Only the position and the playing flag vary; the other status fields must stay zero or false
    // after any of the steps.
    EXPECT_EQ(status, (EngineStatus{Frames{step.position}, 0, 0, 0.0f, step.playing, false}));
    EXPECT_EQ(engine.debug_form(), std::string("NullAudioEngine { playing: ") +
                                       (step.playing ? "true" : "false") +
                                       ", position: " + std::to_string(step.position) + " }");
  }
}

TEST(NullAudioEngine, LoadsAnythingReportsNothingAndNeverLoopsItself) {
  NullAudioEngine engine;
  EXPECT_EQ(engine.name(), "none");
  LoadRequest request;
  request.tracks[kiv_shared::TrackRole::Backing] = "/nowhere/at/all.wav";
  request.level = 0.3f;
  auto loaded = engine.load_song(request);
  ASSERT_TRUE(loaded);
  // The request names a path that need not exist, yet the load succeeds with an empty description
  // at 48000. Neither the track nor the level leaves a trace in the answer.
  EXPECT_EQ(*loaded, (LoadedSong{std::nullopt, {}, {}, std::nullopt, 48000}));

  // A second round shows that asking does not itself bring up a fault or a lost device.
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_TRUE(engine.take_faults().empty());
    EXPECT_FALSE(engine.take_lost_device().has_value());
    EXPECT_FALSE(engine.take_stream_lost());
  }
  // Both setting a range and clearing it answer false, so a caller cannot leave looping to this
  // engine.
  EXPECT_FALSE(engine.set_loop(std::pair{Frames{0}, Frames{48000}}));
  EXPECT_FALSE(engine.set_loop(std::nullopt));
}

namespace {

// Supplies only the listings; the default and by-id lookups tested below come from AudioBackend
// and work on what these lists return.
class ListedBackend final : public AudioBackend {
 public:
  std::string debug_form() const override { return "ListedBackend"; }
  std::string host_name() const override { return "PulseAudio"; }
  std::expected<std::vector<AudioDeviceInfo>, AudioDeviceError> list_output_devices() const override {
    // A set error wins over the list, so a test can fill the lists first and fail the same backend
    // afterwards.
    if (error) return std::unexpected(*error);
    return outputs;
  }
  std::optional<std::string> output_advice(const std::vector<AudioDeviceInfo>&) const override {
    return std::nullopt;
  }
  std::expected<std::vector<AudioDeviceInfo>, AudioDeviceError> list_input_devices() const override {
    if (error) return std::unexpected(*error);
    return inputs;
  }

  std::vector<AudioDeviceInfo> outputs, inputs;
  std::optional<AudioDeviceError> error;
};

AudioDeviceInfo device(std::string id, bool is_default) {
  return {AudioDeviceId{id}, "Interface " + id, 2, 48000, is_default};
}

}  // namespace

TEST(AudioBackend, FindsTheDefaultAndDevicesByIdInTheListing) {
  ListedBackend backend;
  EXPECT_EQ(backend.default_output_device().value(), std::nullopt);  // nothing listed: absent, not an error

  // Both b and c are marked default on purpose: the first marked device in list order is the
  // answer.
  backend.outputs = {device("a", false), device("b", true), device("c", true)};
  backend.inputs = {device("mic", true)};
  EXPECT_EQ(backend.default_output_device().value()->id, AudioDeviceId{"b"});
  EXPECT_EQ(backend.find_output_device(AudioDeviceId{"c"}).value()->name, "Interface c");
  EXPECT_EQ(backend.find_output_device(AudioDeviceId{"C"}).value(), std::nullopt);  // byte for byte
  EXPECT_EQ(backend.default_input_device().value()->id, AudioDeviceId{"mic"});
  EXPECT_EQ(backend.refuses_monitors(AudioDeviceId{"a"}), std::nullopt);

  // The lists are still filled, so the failures below come from the listing error, which the
  // lookups must pass on rather than turn into an absent device.
  backend.error = AudioDeviceError{AudioDeviceError::Unreachable{"Connection refused (pulse error 6)"}};
  EXPECT_EQ(backend.default_output_device().error().text(),
            "the audio system could not be reached: Connection refused (pulse error 6)");
  EXPECT_FALSE(backend.find_output_device(AudioDeviceId{"a"}));
  EXPECT_FALSE(backend.default_input_device());
}

TEST(AudioBackend, DeviceErrorsReadAsTheMusicianSeesThem) {
  EXPECT_EQ(AudioDeviceError{AudioDeviceError::NotFound{}}.text(), "no audio interface was found");
  EXPECT_EQ(AudioDeviceError{AudioDeviceError::Gone{"UMC204HD"}}.text(),
            "the audio interface UMC204HD is no longer connected");
}
