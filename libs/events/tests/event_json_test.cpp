/*
 * Pins the exact JSON text of every event and of the envelope. A table pairs each event with its
 * expected text, in which one-letter strings stand for the ids; with_ids expands them before the
 * comparison. The same loop gathers the variant index of each row, and the count at the end shows
 * that no event type was left out. Adding an event therefore means adding a row.
 */
#include "events/event_json.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace kiv_events;

namespace {

// Read in upper case on purpose: identities are always written in lower case.
const SongId kSong = *SongId::parse("11111111-2222-4333-8444-55555555555A");
const ShowId kShow = *ShowId::parse("22222222-3333-4444-8555-666666666666");
const SetlistId kSetlist = *SetlistId::parse("33333333-4444-4555-8666-777777777777");
const DeviceId kDevice = *DeviceId::parse("44444444-5555-4666-8777-888888888888");
const SignalId kSignal = *SignalId::parse("55555555-6666-4777-8888-999999999999");
// Upper-case input again, so the lower-case rule is checked on a second id type.
const TimelineEventId kCue = *TimelineEventId::parse("66666666-7777-4888-8999-AAAAAAAAAAAA");

// S, H, L, D, G and C in a text stand for the song, show, setlist, device, signal and cue ids.
std::string with_ids(std::string text) {
  // The quotes belong to the pattern, so only a string that is exactly one letter is replaced: "S"
  // matches, the S in "SongStarted" does not. The song and cue ids are spelled out in lower case
  // instead of taken from to_string, so the expected case is fixed here and does not depend on
  // another conversion.
  const std::pair<std::string, std::string> ids[] = {
      {"\"S\"", "\"11111111-2222-4333-8444-55555555555a\""},
      {"\"H\"", "\"" + kShow.to_string() + "\""},
      {"\"L\"", "\"" + kSetlist.to_string() + "\""},
      {"\"D\"", "\"" + kDevice.to_string() + "\""},
      {"\"G\"", "\"" + kSignal.to_string() + "\""},
      {"\"C\"", "\"66666666-7777-4888-8999-aaaaaaaaaaaa\""},
  };
  for (const auto& [from, to] : ids) {
    // The search restarts from the beginning after each replacement. It ends because no inserted
    // id contains a quoted single letter.
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

TEST(EventJson, WritesEveryEventByteForByte) {
  using kiv_shared::AudioDeviceId;
  using kiv_shared::Frames;
  using kiv_shared::IdleLoop;
  using kiv_shared::MidiPortId;
  using kiv_shared::TrackRole;
  // The text is the expected JSON before with_ids has filled in the ids.
  struct Case {
    Event event;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ShowOpened{kShow}, R"({"type":"ShowOpened","showId":"H"})"},
      {ShowClosed{kShow}, R"({"type":"ShowClosed","showId":"H"})"},
      {SetlistSelected{kSetlist}, R"({"type":"SetlistSelected","setlistId":"L"})"},
      {SongSelected{kSong, 4}, R"({"type":"SongSelected","songId":"S","index":4})"},
      {SongStarted{kSong}, R"({"type":"SongStarted","songId":"S"})"},
      {SongFinished{kSong}, R"({"type":"SongFinished","songId":"S"})"},
      {PlaybackPaused{kSong, Frames{48000}}, R"({"type":"PlaybackPaused","songId":"S","position":48000})"},
      {PlaybackResumed{kSong, Frames{0}}, R"({"type":"PlaybackResumed","songId":"S","position":0})"},
      {PlaybackStopped{kSong}, R"({"type":"PlaybackStopped","songId":"S"})"},
      {PlaybackPositionChanged{kSong, Frames{18446744073709551615ULL}, Frames{9600000}},
       R"({"type":"PlaybackPositionChanged","songId":"S","position":18446744073709551615,"duration":9600000})"},
      {PreloadCompleted{kSong}, R"({"type":"PreloadCompleted","songId":"S"})"},
      {PreloadFailed{kSong, "the file \"a.wav\" is gone\nsorry"},
       R"({"type":"PreloadFailed","songId":"S","reason":"the file \"a.wav\" is gone\nsorry"})"},
      {TrackEnabledChanged{TrackRole::Guide, false},
       R"({"type":"TrackEnabledChanged","role":"guide","enabled":false})"},
      {PracticeLoopChanged{}, R"({"type":"PracticeLoopChanged"})"},
      {PlaybackRateChanged{}, R"({"type":"PlaybackRateChanged"})"},
      {GuitarRemovalChanged{}, R"({"type":"GuitarRemovalChanged"})"},
      {MetronomeChanged{}, R"({"type":"MetronomeChanged"})"},
      {PracticeLoopWrapped{kSong}, R"({"type":"PracticeLoopWrapped","songId":"S"})"},
      {MetronomeBeat{12, 120}, R"({"type":"MetronomeBeat","beat":12,"bpm":120})"},
      {OutputChanged{TrackRole::Click}, R"({"type":"OutputChanged","role":"click"})"},
      {AudioDeviceChanged{AudioDeviceId{"alsa_output.usb-UMC204HD.analog-surround-40"}},
       R"({"type":"AudioDeviceChanged","device":"alsa_output.usb-UMC204HD.analog-surround-40"})"},
      {AudioDeviceChanged{std::nullopt}, R"({"type":"AudioDeviceChanged","device":null})"},
      {AudioDeviceLost{AudioDeviceId{"sink \"2\""}}, R"({"type":"AudioDeviceLost","device":"sink \"2\""})"},
      {AudioStreamRecovered{}, R"({"type":"AudioStreamRecovered"})"},
      {ControllerConnected{MidiPortId{"jack:FCB1010 out"}, "FCB1010"},
       R"({"type":"ControllerConnected","port":"jack:FCB1010 out","name":"FCB1010"})"},
      {ControllerDisconnected{MidiPortId{"jack:FCB1010 out"}},
       R"({"type":"ControllerDisconnected","port":"jack:FCB1010 out"})"},
      {MidiLearnStateChanged{}, R"({"type":"MidiLearnStateChanged"})"},
      {ControllerMappingChanged{}, R"({"type":"ControllerMappingChanged"})"},
      {DevicesChanged{}, R"({"type":"DevicesChanged"})"},
      {DeviceConnectionChanged{kDevice}, R"({"type":"DeviceConnectionChanged","deviceId":"D"})"},
      {DeviceSignalSent{kDevice, kSignal, true},
       R"({"type":"DeviceSignalSent","deviceId":"D","signalId":"G","acknowledged":true})"},
      {DeviceSignalFailed{kDevice, kSignal, "not connected"},
       R"({"type":"DeviceSignalFailed","deviceId":"D","signalId":"G","reason":"not connected"})"},
      {DeviceSignalFailed{kDevice, std::nullopt, "no signals"},
       R"({"type":"DeviceSignalFailed","deviceId":"D","signalId":null,"reason":"no signals"})"},
      {BluetoothScanUpdated{}, R"({"type":"BluetoothScanUpdated"})"},
      {TimelineCueReached{kSong, kCue}, R"({"type":"TimelineCueReached","songId":"S","eventId":"C"})"},
      {ShowModeEntered{}, R"({"type":"ShowModeEntered"})"},
      {ShowModeExited{}, R"({"type":"ShowModeExited"})"},
      {IdleLoopChanged{IdleLoop::Ready}, R"({"type":"IdleLoopChanged","idle":"ready"})"},
      {PanicTriggered{}, R"({"type":"PanicTriggered"})"},
      {PanicArmed{}, R"({"type":"PanicArmed"})"},
      {CommandRejected{"Pause", "nothing is playing"},
       R"({"type":"CommandRejected","command":"Pause","reason":"nothing is playing"})"},
      {ProjectChanged{}, R"({"type":"ProjectChanged"})"},
      {ProjectSaveFailed{"could not write /lib/show.json: No space left on device (os error 28)"},
       R"x({"type":"ProjectSaveFailed","reason":"could not write /lib/show.json: No space left on device (os error 28)"})x"},
      {RecoveryCompleted{true}, R"({"type":"RecoveryCompleted","restored":true})"},
      {RecoveryFailed{"tab\there \\ \x01"}, R"({"type":"RecoveryFailed","reason":"tab\there \\ \u0001"})"},
      {EngineFault{"ünïcode ✓"}, R"({"type":"EngineFault","reason":"ünïcode ✓"})"},
      {TrackFileChanged{kSong, TrackRole::Backing, "rewritten", "take.wav", 48000, Frames{211200},
                        Frames{144000}, std::nullopt, "", true},
       R"({"type":"TrackFileChanged","songId":"S","role":"backing","change":"rewritten","file":"take.wav",)"
       R"("sampleRate":48000,"at":211200,"lasts":144000,"songLasts":null,"error":"","playing":true})"},
  };
  // AudioDeviceChanged and DeviceSignalFailed have two rows each, with and without their optional
  // value, so counting rows would not show that every event is covered.
  std::set<std::size_t> variants;
  for (const auto& c : cases) {
    // An EXPECT lets the loop go on, so one wrong text does not hide the others.
    EXPECT_EQ(event_json(c.event), with_ids(c.text));
    variants.insert(c.event.index());
  }
  // When kEventCount grows, this fails until the new event has a row.
  EXPECT_EQ(variants.size(), kEventCount) << "every event has a case";
}

// The event is nested whole under its own key, with its type inside, after sequence and at as bare
// numbers.
TEST(EventJson, WritesTheEnvelopeAroundTheEvent) {
  // Sequence 0 is a real number, the first a bus gives out, and has to be written like any other.
  EXPECT_EQ(envelope_json(EventEnvelope{0, 1767225600000, ShowModeEntered{}}),
            R"({"sequence":0,"at":1767225600000,"event":{"type":"ShowModeEntered"}})");
  // The second envelope takes sequence to 2^64 - 1, which a detour through double would round, and
  // at down to 0.
  EXPECT_EQ(
      envelope_json(EventEnvelope{18446744073709551615ULL, 0, IdleLoopChanged{kiv_shared::IdleLoop::Over}}),
      R"({"sequence":18446744073709551615,"at":0,"event":{"type":"IdleLoopChanged","idle":"over"}})");
}
