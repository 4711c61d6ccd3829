// Audio file decoding: one file's audio track as interleaved 32-bit floats, with sample-exact seeks.
//
// Every audio file the engine plays goes through here (the song's tracks and separated parts, the
// idle sound), and the imports check files with the same code, so a file that would not play is
// refused at import with the same text. The container and codec work is the decoding libraries'
// (libsndfile, libFLAC, libvorbisfile, libmpg123), behind `ContainerReader`; nothing here locks, and a
// decoder is used by one thread at a time (the audio worker, or the thread of an import).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/fd.hpp"

namespace kiv_audio {

// Why a file cannot be opened or read. `file` is always the display name of the path.
struct DecodeError {
  enum class Kind : std::uint8_t { Open, Unsupported, NoAudio, Decode };

  Kind kind = Kind::Unsupported;
  std::string file;
  std::string error;  // the system's or the decoder's text (Open and Decode only)

  // "{file} could not be opened: {error}", "{file} is not audio this version can play",
  // "{file} has no audio in it", "{file} could not be decoded: {error}".
  std::string text() const;
  bool operator==(const DecodeError&) const = default;
};

// A stretch of a track in frames from its start, `from` up to but not including `to`.
struct FrameSpan {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const FrameSpan&) const = default;
};

// One look at a file, no read: which file it is, how big, and when it was last written.
struct FileLook {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t bytes = 0;
  std::int64_t modified_ns = 0;  // nanoseconds since the Unix epoch
  bool operator==(const FileLook&) const = default;
  // The same file, whatever was written to it since.
  bool same_file(const FileLook& o) const { return device == o.device && inode == o.inode; }
};
// What `path` names now; none for nothing there, or what is not a regular file.
std::optional<FileLook> look_at(const std::filesystem::path& path);

// What the container states about its audio track.
struct TrackFormat {
  std::optional<std::uint64_t> frames;  // absent when the container does not say
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// The decoder platform's reader of one file together with the decoder of its audio track.
class ContainerReader {
 public:
  virtual ~ContainerReader() = default;

  struct Read {
    enum class Status : std::uint8_t {
      More,         // more packets may follow
      End,          // no more packets
      ReaderError,  // the container could not be read further: the end of the stream
      DecodeError,  // a packet could not be decoded
    };
    std::size_t frames = 0;  // whole frames written before the status
    Status status = Status::More;
    std::string error;  // the platform's text for the two errors
    // The read met damage not told before; `damaged()` now holds it.
    bool damage_found = false;
  };

  // Decodes up to out.size() / channels whole frames into `out`, interleaved.
  virtual Read read(std::span<float> out) = 0;
  // Seeks the track to `frame` and answers the frame the reader reports it reached, or the
  // platform's error text. The decoder is reset as part of the seek.
  virtual std::expected<std::int64_t, std::string> seek(std::uint64_t frame) = 0;
  // Where the file's audio was damaged and the reader hands out silence in its place, in order: all
  // of it from the open on (MPEG, whose frames are walked then), or what the reads met so far.
  virtual std::vector<FrameSpan> damaged() const { return {}; }
  // How far the track can be read, when the reader knows without decoding it (the frames of a
  // PCM file, or those of a stream it walked through when it opened); none when only decoding
  // the whole track tells.
  virtual std::optional<std::uint64_t> readable() const { return std::nullopt; }
  // The file ends part-way through its audio where nothing it states would tell (a file that states
  // its length plays short of it instead): it was cut short. For a reader that finds it by reading,
  // known once the reads reached the end.
  virtual bool cut_short() const { return false; }
  // The length the file's header states when the file holds more audio than that, all of which
  // plays: a WAV or AIFF header its writer never went back to finish states 0. None otherwise.
  virtual std::optional<std::uint64_t> understated() const { return std::nullopt; }
  // How far the track can be read, as far as the reader can tell without decoding it: what
  // `readable` says, or for a FLAC stream that states its length, where its last whole frame
  // near the end of the file ends. None when only decoding the track tells.
  virtual std::optional<std::uint64_t> frames_at_end() { return readable(); }
};

class AudioDecoder;

// Opens a file and makes a decoder for its default audio track. Files with more than 64 channels
// or a rate outside 1000..768000 Hz are refused as unsupported: their header sizes every buffer
// downstream.
std::expected<AudioDecoder, DecodeError> open_audio_file(const std::filesystem::path& path);

// Opens and drops at once: refuses a file that would not play before it is copied anywhere.
std::expected<void, DecodeError> probe_audio_file(const std::filesystem::path& path);

// What reading a whole file once found: what it states, how much of it plays, and where silence
// plays in place of audio that was damaged.
struct TrackCheck {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::optional<std::uint64_t> states;  // the length the file states, when it states one
  std::uint64_t plays = 0;              // the frames handed out before the end, silence included
  std::vector<FrameSpan> damaged;
  std::string stopped;  // why reading stopped before the end the file states (the decoder's text)
  // The file was cut short: what plays is less than it states, or it ends part-way through its
  // audio where it states no length (an Ogg stream that never reached its last page).
  bool cut = false;
  // The file holds more than it states (`states`, 0 from a header its writer never finished), and
  // all of it plays.
  bool holds_more = false;
};
// Opens the file and reads it once through to its end, finding the damage as it goes; a reader that knows how
// far it can be read without decoding is asked instead (PCM, MPEG). A file that cannot be read past a point
// plays up to there: that is an answer, not an error.
std::expected<TrackCheck, DecodeError> check_audio_file(const std::filesystem::path& path);

// What a file's header and size tell of it without decoding any of it (nor walking an MP3's frames):
// what an import answers from. Where `plays` is known, it is what reading the file through finds.
struct HeaderLook {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::optional<std::uint64_t> states;  // the length the file states, when it states one
  // How much plays, where the header and the file's size tell it (a WAV or AIFF, a FLAC that states
  // its length); none where only reading the file through tells.
  std::optional<std::uint64_t> plays;
  bool cut = false;         // plays less than it states
  bool holds_more = false;  // holds more than it states (0, from a header never finished), all of which plays
  // The length to count on until the file has been read through.
  std::optional<std::uint64_t> length() const { return plays ? plays : states; }
};
// Refuses what `open_audio_file` refuses, with the same texts.
std::expected<HeaderLook, DecodeError> look_at_audio_file(const std::filesystem::path& path);

// Writes up to out.size() samples; a count below out.size() means the stream has ended.
std::expected<std::size_t, DecodeError> decode_next_block(AudioDecoder& decoder, std::span<float> out);

// Decodes and throws away up to `frames` frames (fewer at the end of the stream).
std::expected<void, DecodeError> skip_frames(AudioDecoder& decoder, std::uint64_t frames);

// After this the next sample handed out is the first sample of `frame`, counted from the start of
// the track at its own rate. Past the end, the decoder is left at the end with `ended` set.
std::expected<void, DecodeError> seek_decoder(AudioDecoder& decoder, std::uint64_t frame);

// The path's final component as text (bytes that are not UTF-8 become U+FFFD), or the whole path
// when it has no final component (a root, or a path ending in "..").
std::string path_display_name(const std::filesystem::path& path);

// The open state of one file; dropping it closes the file.
class AudioDecoder {
 public:
  // Used by `open_audio_file`, and by tests that stand in for the platform's reader. `watch`, when
  // given, is a descriptor of the file the reader reads, opened before the reader read any of it:
  // what is written to that file from then on is seen (`look`).
  AudioDecoder(std::filesystem::path path, const TrackFormat& format,
               std::unique_ptr<ContainerReader> reader, int watch = -1);

  AudioDecoder(AudioDecoder&&) noexcept = default;
  AudioDecoder& operator=(AudioDecoder&&) noexcept = default;
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;
  ~AudioDecoder();

  std::optional<std::uint64_t> frames() const { return frames_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  const std::filesystem::path& path() const { return path_; }
  // The reader has no more packets; set by a read, cleared by a seek.
  bool ended() const { return ended_; }
  // Where silence plays in place of damaged audio, in order; for a reader that finds damage as it
  // reads, what the reads met so far.
  const std::vector<FrameSpan>& damaged() const { return damaged_; }
  // How far the track can be read, when that is known without decoding it.
  std::optional<std::uint64_t> readable() const;
  // What plays, as far as is known without decoding: how far the track can be read, else what the
  // file states (a file cut short states more than it holds).
  std::optional<std::uint64_t> known_length() const { return readable() ? readable() : frames(); }
  // The file ends part-way through its audio (for some readers, known once a read reached the end).
  bool cut_short() const;
  // The length its header states when it holds more, all of which plays; none otherwise.
  std::optional<std::uint64_t> understated() const;
  // The damaged stretch that the reads since the last call reached, each once, so that the
  // caller can say in the log that silence plays there; none when no read reached one.
  std::optional<FrameSpan> take_damage_reached();
  // The file being read as it was before the reader read it, and as it is now (one look, no read):
  // when the two differ, the file was written to while it was read. None for a decoder that was
  // not given its file to watch, or a look that failed.
  const std::optional<FileLook>& opened_as() const { return opened_as_; }
  std::optional<FileLook> look() const;

 private:
  friend std::expected<std::size_t, DecodeError> decode_next_block(AudioDecoder&, std::span<float>);
  friend std::expected<void, DecodeError> seek_decoder(AudioDecoder&, std::uint64_t);
  friend std::expected<AudioDecoder, DecodeError> open_audio_file(const std::filesystem::path&);

  DecodeError decode_error(std::string error) const;
  std::expected<std::size_t, DecodeError> next_block(std::span<float> out);
  // The next sample handed out is the first of `frame`.
  void restart_at(std::uint64_t frame);
  // Damage that ends before `frame` has been passed without being played.
  void pass_damage_before(std::uint64_t frame);
  // Takes the damage the reader met since it last told any.
  void learn_damage();
  std::uint64_t position() const;

  std::optional<std::uint64_t> frames_;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 1;
  std::filesystem::path path_;
  std::string file_;  // the display name, for messages
  // Samples of the last packet not handed out yet. Sized once: reads go straight into the
  // caller's block, and only a trailing part of a frame passes through here.
  std::vector<float> pending_;
  std::size_t pending_len_ = 0;
  std::size_t read_index_ = 0;
  std::unique_ptr<ContainerReader> reader_;
  bool ended_ = false;
  std::vector<FrameSpan> damaged_;
  // Where the next sample handed out lies: the frame of the last seek and the samples handed out
  // since, so that a damaged stretch is told once it is reached.
  std::uint64_t seeked_to_ = 0;
  std::uint64_t handed_out_ = 0;
  std::size_t next_damage_ = 0;
  std::unique_ptr<kiv_shared::Fd> watch_;
  std::optional<FileLook> opened_as_;
};

}  // namespace kiv_audio
