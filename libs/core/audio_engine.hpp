// The audio engine interface: the one way the rest of the program drives audio. The playback
// service is its driver; the song-level command of the library also sets the loaded song's level.
//
// Failures are values: operations that can fail answer an `EngineError`; setters answer nothing;
// trouble that arises later (a decoder error, a stream that stops, an interface that goes away) is
// handed out by the three take operations, which the playback service polls every 33 ms.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "shared/file_change.hpp"
#include "shared/ids.hpp"
#include "shared/measures.hpp"
#include "shared/metronome.hpp"
#include "shared/mix.hpp"
#include "shared/track.hpp"

namespace kiv_core {

using kiv_shared::AudioDeviceId;
using kiv_shared::Frames;
using kiv_shared::Metronome;
using kiv_shared::MixSettings;
using kiv_shared::SampleRate;
using kiv_shared::Stem;
using kiv_shared::TrackRole;

struct EngineError {
  // "no audio interface is connected"
  struct NoInterface {
    bool operator==(const NoInterface&) const = default;
  };
  // "the audio interface cannot play this song: {reason}"
  struct CannotPlay {
    std::string reason;
    bool operator==(const CannotPlay&) const = default;
  };
  // The text alone.
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  // "the audio engine has stopped": the engine's worker can no longer be reached.
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };

  std::variant<NoInterface, CannotPlay, Message, Stopped> kind;

  std::string text() const;
  bool operator==(const EngineError&) const = default;
};

using EngineResult = std::expected<void, EngineError>;

// An output that the desktop's mixer plays muted or below its full level: changed from outside the
// program, which never changes it back while it plays.
struct OutsideLevel {
  std::string output;   // the output's label: "PA", "Monitors" or "PA and Monitors"
  bool muted = false;
  float volume = 1.0f;  // the mixer's level for it, 1 for its 100 %

  bool operator==(const OutsideLevel&) const = default;
};

// One output of the loaded song that is open now.
struct OpenOutput {
  std::string label;       // what it carries: "PA", "Monitors" or "PA and Monitors"
  AudioDeviceId device;    // the interface it plays on
  std::string device_name;
  bool sounding = false;   // song audio played on it since it opened has been heard

  // Whether it carries that mix, by its label.
  bool carries(kiv_shared::Mix mix) const {
    return label == "PA and Monitors" || label == (mix == kiv_shared::Mix::Pa ? "PA" : "Monitors");
  }
  // Whether `other` is the same output on the same interface (its sound aside).
  bool same_place(const OpenOutput& other) const { return label == other.label && device == other.device; }
  bool operator==(const OpenOutput&) const = default;
};

// The open output that carries `mix`, if any.
inline const OpenOutput* output_carrying(const std::vector<OpenOutput>& outputs, kiv_shared::Mix mix) {
  for (const OpenOutput& o : outputs)
    if (o.carries(mix)) return &o;
  return nullptr;
}

// Something of the loaded song's routing that is not heard as configured, and for which mix.
struct RoutingNote {
  kiv_shared::Mix mix = kiv_shared::Mix::Pa;
  std::string text;  // the routing problem's text

  bool operator==(const RoutingNote&) const = default;
};

// The answer to the every-tick poll.
struct EngineStatus {
  Frames position;  // at the song's sample rate
  // Dropouts heard while the song played, summed over every open output since it opened, and over
  // the outputs that stopped on a failure and were opened again.
  std::uint64_t underruns = 0;
  std::uint64_t beats = 0;  // metronome beats counted by the first output
  float bpm = 0.0f;         // the first output's current metronome tempo
  bool playing = false;
  // Every open output has decoded the song to its end and played all of it; false with no output.
  bool finished = false;
  // The sound server went away (or stopped answering) while outputs were open, and none has been
  // opened since.
  bool server_lost = false;
  // The sound server stands still (it stopped answering): the open outputs it no longer takes audio
  // from hold where their sound stopped, and resume there when it answers again.
  bool server_held = false;
  // The sound server does not answer now, as the status bar tells (it stopped answering a question
  // within its bound, and has not answered since).
  bool server_silent = false;
  // How many times the sound server has told news of itself or of its interfaces (one appearing,
  // changing or going, a new default, the server lost, silent or answering again): a change says
  // there is news.
  std::uint64_t server_news = 0;
  // The open outputs that the desktop's mixer has muted or turned down, in output order.
  std::vector<OutsideLevel> outside{};
  // The loaded song's open outputs, the first carrying the PA, as they follow the interfaces
  // listed now; empty without a loaded song.
  std::vector<OpenOutput> outputs{};
  // What of the loaded song's routing is not heard as configured on the interfaces listed now, the
  // PA first.
  std::vector<RoutingNote> routing{};
  // The loaded song's length as its tracks play now (a file of its rewritten or found cut short
  // since it was opened changes it); none without a loaded song, or when a track's is not known.
  std::optional<Frames> duration{};

  bool operator==(const EngineStatus&) const = default;
};

// What the playback service hands over to load or preload a song.
struct LoadRequest {
  MixSettings mix;
  std::map<TrackRole, std::filesystem::path> tracks;
  std::map<Stem, std::filesystem::path> stems;
  float level = 1.0f;  // the song's level trim, applied to the backing role
  // The tracks that reading them through at import found cut short: a file that still states the
  // length it stated then lasts what plays, as the library counts it. A file that states another
  // length has changed since, and is taken as it is now.
  struct CutShort {
    Frames states;
    Frames plays;
    bool operator==(const CutShort&) const = default;
  };
  std::map<TrackRole, CutShort> cut_short;
  // The tracks whose files state no length (a FLAC written as a stream, which only decoding it to
  // its end measures): what reading them through found plays, for the file as it was read.
  std::map<TrackRole, Frames> unstated;

  bool operator==(const LoadRequest&) const = default;
};

// What became of one of the loaded song's files since it was opened (the engine follows them).
struct TrackFileChange {
  TrackRole role = TrackRole::Backing;
  kiv_shared::FileChange change;
  bool operator==(const TrackFileChange&) const = default;
};

// The answer of a successful load.
struct LoadedSong {
  std::optional<Frames> duration;
  // Notices about roles this routing cannot place, shown to the musician.
  std::vector<std::string> warnings;
  std::vector<Stem> stems;              // the separated parts that opened
  std::optional<AudioDeviceId> device;  // the interface the song plays on
  SampleRate sample_rate = kiv_shared::kDefaultSampleRate;

  bool operator==(const LoadedSong&) const = default;
};

// Every operation may be called from any thread while the others run; implementations synchronise
// internally. Only `load_song` waits for the engine's worker; `status` and the take operations
// never do.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;

  // The implementation's name and fields, for diagnostics.
  virtual std::string debug_form() const = 0;
  virtual std::string name() const = 0;

  // Returns only when the song is ready to play or the load has failed.
  virtual std::expected<LoadedSong, EngineError> load_song(const LoadRequest& request) = 0;
  // Prepares a song in the background.
  virtual void preload(const LoadRequest& request) = 0;

  // These fail only with `Stopped`.
  virtual EngineResult play() = 0;
  virtual EngineResult pause() = 0;
  virtual EngineResult stop() = 0;  // and rewind to the start
  virtual EngineResult seek(Frames position) = 0;

  // Setters: never fail; a request that cannot be delivered is dropped.
  virtual void set_track_enabled(TrackRole role, bool on) = 0;
  virtual void set_volume(float level) = 0;
  virtual void set_track_volume(TrackRole role, float level) = 0;
  virtual void set_song_level(float level) = 0;
  virtual void set_preferred_device(std::optional<AudioDeviceId> device) = 0;
  virtual void set_playback_rate(float rate) = 0;
  virtual void set_guitar_removal(float amount) = 0;
  virtual void set_stem_removal(Stem stem, float amount) = 0;
  virtual void set_stem_solo(Stem stem, bool on) = 0;
  virtual void set_idle_sound(std::optional<std::filesystem::path> file, float level) = 0;
  virtual void set_idle_wanted(bool wanted) = 0;
  virtual void set_metronome(std::optional<Metronome> metronome) = 0;

  virtual EngineStatus status() const = 0;
  // Each item is handed out by exactly one call.
  // The fault texts gathered since the last call, oldest first.
  virtual std::vector<std::string> take_faults() = 0;
  // An interface that went away, once.
  virtual std::optional<AudioDeviceId> take_lost_device() = 0;
  // True once after an output stream stopped while its interface is still present.
  virtual bool take_stream_lost() = 0;
  // An interface that went away (handed out by take_lost_device) and is listed again while no song
  // has been opened since, once.
  virtual std::optional<AudioDeviceId> take_device_back() = 0;
  // What became of the loaded song's files since the last call (a file written to, replaced or
  // removed under the song, and what the song plays instead), oldest first.
  virtual std::vector<TrackFileChange> take_file_changes() { return {}; }
  // What reading the loaded song's files through found since it was opened: a track whose file
  // still states the length it stated then lasts what plays (as in LoadRequest::cut_short), and the
  // song's length follows (EngineStatus::duration), without opening the song again.
  virtual void follow_cut_short(std::map<TrackRole, LoadRequest::CutShort> cut_short) { (void)cut_short; }

  // The panic path: silences the outputs at once, even while the worker is busy.
  virtual void halt() = 0;
  // Hands the practice loop region (start, end) to the worker, or clears it; true when the worker
  // received it and will wrap playback itself.
  virtual bool set_loop(std::optional<std::pair<Frames, Frames>> region) = 0;
};

}  // namespace kiv_core
