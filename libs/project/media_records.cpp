/*
 * Turns the JSON records of a song's audio, video, subtitles and other assets into model values,
 * and writes them back. Each record reader fills a local value through a list of fields and hands
 * it out only if the whole read succeeded, so a half-filled record never reaches the caller.
 * Nested parts have readers of their own, passed in as field arguments. The writers must use the
 * same keys as the readers, and they leave out optional members that are unset, which the readers
 * take as absent.
 */
#include "project/media_records.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace kiv_project {

using kiv_core::Asset;
using kiv_core::AssetKind;
using kiv_core::AudioAsset;
using kiv_core::FrameRate;
using kiv_core::SubtitleAsset;
using kiv_core::VideoAsset;
using kiv_core::VideoShape;
using kiv_shared::RelativePath;

namespace {

// The order is part of the contract with AssetKind: the position found here is cast to the enum on
// reading, and the enum is used as the position on writing. "lyrics" is at index 2, so it reads as
// the kind with value 2 and that kind is written as "lyrics". A kind added or moved in one place
// has to be added or moved in the other.
constexpr std::array<std::string_view, 7> kAssetKinds = {"image", "chart", "lyrics",  "document",
                                                         "video", "midi",  "lighting"};

// A record under construction needs a path before one was read; the reader overwrites it or
// refuses the record.
RelativePath placeholder_path() {
  return RelativePath::parse("x").value();
}

}  // namespace

// Parsing here means that a path in a successfully read record has passed RelativePath's rules. A
// value that is not a string gives the reader's own error, and a string that breaks the rules
// gives the path error's text.
std::expected<RelativePath, json::Error> read_relative_path(const json::Value& v) {
  auto text = json::read_string(v);
  if (!text) return std::unexpected(text.error());
  auto path = RelativePath::parse(*text);
  if (!path) return std::unexpected(json::Error{path.error().text(), std::nullopt});
  return std::move(*path);
}

std::expected<kiv_shared::Frames, json::Error> read_frames(const json::Value& v) {
  auto n = json::Reader<std::uint64_t>::read(v);
  if (!n) return std::unexpected(n.error());
  return kiv_shared::Frames{*n};
}

// Accepts numbers too large for a float instead of refusing them, and keeps their sign: 1e39
// becomes infinity and -1e39 negative infinity, while 3.4e38 still fits and is converted as usual.
std::expected<float, json::Error> read_f32_or_infinity(const json::Value& v) {
  if (!v.is_number()) return std::unexpected(json::invalid_type(v, "f32"));
  const double d = v.as_double();
  // The smallest magnitude that rounds to infinity in single precision: halfway between the
  // largest finite value and 2^128.
  constexpr double kOverflow = 0x1.ffffffp127;
  // The limit itself counts as overflow, because a tie in round-to-even goes up to 2^128. The test
  // comes before the cast so that the cast sees only values that round to a finite float.
  if (std::fabs(d) >= kOverflow)
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

namespace {

std::expected<kiv_core::FrameRange, json::Error> read_frame_range(const json::Value& v) {
  kiv_core::FrameRange r;
  auto read = json::read_record(
      v, "FrameRange", {json::field("from", r.from, read_frames), json::field("to", r.to, read_frames)});
  if (!read) return std::unexpected(read.error());
  return r;
}

std::expected<kiv_core::FileStamp, json::Error> read_file_stamp(const json::Value& v) {
  kiv_core::FileStamp f;
  auto read = json::read_record(v, "FileStamp",
                                {json::field("bytes", f.bytes), json::field("modifiedNs", f.modified_ns)});
  if (!read) return std::unexpected(read.error());
  return f;
}

// Only the sample rate and `plays` are required. A missing `damaged` reads as an empty list,
// missing `cut` and `holdsMore` as false, and missing `states` and `file` stay unset. This matches
// write_audio_asset, which leaves out the flags when they are false.
std::expected<kiv_core::AudioCheck, json::Error> read_audio_check(const json::Value& v) {
  kiv_core::AudioCheck c;
  auto r = json::read_record(
      v, "AudioCheck",
      {json::field("sampleRate", c.sample_rate), json::field("plays", c.plays, read_frames),
       json::optional_field("states", c.states, read_frames),
       json::defaulted_field("damaged", c.damaged, std::vector<kiv_core::FrameRange>{},
                             [](const json::Value& list) {
                               // Each element goes through read_frame_range, so one bad range
                               // fails the list and with it the whole check.
                               return json::read_list<kiv_core::FrameRange>(list, read_frame_range);
                             }),
       json::defaulted_field("cut", c.cut, false), json::defaulted_field("holdsMore", c.holds_more, false),
       json::optional_field("file", c.file, read_file_stamp)});
  if (!r) return std::unexpected(r.error());
  return c;
}

}  // namespace

// Reads in two passes: the three basic members first, then `check` for objects. A record without
// `importedAt` gets 0, and one without `check` leaves it unset, which is not the same as a check
// that found no damage.
std::expected<AudioAsset, json::Error> read_audio_asset(const json::Value& v) {
  AudioAsset a{{}, placeholder_path(), 0, std::nullopt, std::nullopt};
  auto r = json::read_record(v, "AudioAsset",
                             {json::field("id", a.id), json::field("path", a.path, read_relative_path),
                              json::defaulted_field("importedAt", a.imported_at, kiv_shared::Timestamp{0})});
  if (!r) return std::unexpected(r.error());
  // What checking the file found is a member of the object form only: the record's array form and
  // its refusals stay those of its three members.
  if (v.kind() == json::Kind::Object) {
    // This pass looks at the same object again for one more member. A `check` that is present but
    // malformed fails the whole asset rather than being dropped.
    auto check =
        json::read_members(v.as_object(), {json::optional_field("check", a.check, read_audio_check)});
    if (!check) return std::unexpected(check.error());
  }
  return a;
}

std::expected<FrameRate, json::Error> read_frame_rate(const json::Value& v) {
  FrameRate f;
  auto r =
      json::read_record(v, "FrameRate", {json::field("frames", f.frames), json::field("seconds", f.seconds)});
  if (!r) return std::unexpected(r.error());
  return f;
}

// All four members are optional, so a shape may be known in part, such as a width and height
// without a frame rate. Callers have to test each one before using it.
std::expected<VideoShape, json::Error> read_video_shape(const json::Value& v) {
  VideoShape s;
  auto r =
      json::read_record(v, "VideoShape",
                        {json::optional_field("width", s.width), json::optional_field("height", s.height),
                         json::optional_field("frameRate", s.frame_rate, read_frame_rate),
                         json::optional_field("codec", s.codec)});
  if (!r) return std::unexpected(r.error());
  return s;
}

// A missing `shape` becomes an empty VideoShape, the same value that an asset with nothing known
// about its video holds.
std::expected<VideoAsset, json::Error> read_video_asset(const json::Value& v) {
  VideoAsset a{{}, placeholder_path(), 0, {}};
  auto r = json::read_record(v, "VideoAsset",
                             {json::field("id", a.id), json::field("path", a.path, read_relative_path),
                              json::defaulted_field("importedAt", a.imported_at, kiv_shared::Timestamp{0}),
                              json::defaulted_field("shape", a.shape, VideoShape{}, read_video_shape)});
  if (!r) return std::unexpected(r.error());
  return a;
}

// Missing `importedAt` and `cues` both read as 0, so a count of 0 can also mean that the record
// gave none.
std::expected<SubtitleAsset, json::Error> read_subtitle_asset(const json::Value& v) {
  SubtitleAsset a{{}, placeholder_path(), 0, 0};
  auto r = json::read_record(v, "SubtitleAsset",
                             {json::field("id", a.id), json::field("path", a.path, read_relative_path),
                              json::defaulted_field("importedAt", a.imported_at, kiv_shared::Timestamp{0}),
                              json::defaulted_field("cues", a.cues, std::uint32_t{0})});
  if (!r) return std::unexpected(r.error());
  return a;
}

// read_variant finds the word's position in kAssetKinds, which is why a plain cast is enough. An
// unknown word is an error, not a fallback kind.
std::expected<AssetKind, json::Error> read_asset_kind(const json::Value& v) {
  auto index = json::read_variant(v, kAssetKinds);
  if (!index) return std::unexpected(index.error());
  return static_cast<AssetKind>(*index);
}

std::expected<Asset, json::Error> read_asset(const json::Value& v) {
  // Document is only a starting value: `kind` is a required field, so a record that lacks it is
  // refused and does not become a document.
  Asset a{{}, AssetKind::Document, placeholder_path()};
  auto r = json::read_record(v, "Asset",
                             {json::field("id", a.id), json::field("kind", a.kind, read_asset_kind),
                              json::field("path", a.path, read_relative_path)});
  if (!r) return std::unexpected(r.error());
  return a;
}

// `kind` must be one of the seven listed kinds, as the index is not checked. The answered view
// points at a string literal and stays valid for the whole run.
std::string_view asset_kind_key(AssetKind kind) {
  return kAssetKinds[static_cast<std::size_t>(kind)];
}

// Writes the object form, the one form in which read_audio_asset looks for `check`. Begin and end
// calls must stay paired on every path through the conditions.
void write_audio_asset(json::Writer& w, const AudioAsset& asset) {
  w.begin_object();
  w.key("id").id(asset.id);
  w.key("path").string(asset.path.as_str());
  w.key("importedAt").unsigned_integer(asset.imported_at);
  // Written only when the file was checked: a file attached before keeps its record as it was.
  if (asset.check) {
    const kiv_core::AudioCheck& c = *asset.check;
    w.key("check").begin_object();
    w.key("sampleRate").unsigned_integer(c.sample_rate);
    w.key("plays").unsigned_integer(c.plays.value);
    if (c.states) w.key("states").unsigned_integer(c.states->value);
    // Written even when empty, so a checked file without damage shows an explicit empty list.
    w.key("damaged").begin_array();
    for (const auto& r : c.damaged) {
      w.begin_object();
      w.key("from").unsigned_integer(r.from.value);
      w.key("to").unsigned_integer(r.to.value);
      w.end_object();
    }
    w.end_array();
    // Written only for a file cut short: what was written before stays as it was.
    if (c.cut) w.key("cut").boolean(true);
    // The reader defaults this to false, so leaving it out loses nothing.
    if (c.holds_more) w.key("holdsMore").boolean(true);
    if (c.file) {
      w.key("file").begin_object();
      w.key("bytes").unsigned_integer(c.file->bytes);
      // Signed, unlike the byte count beside it, so a negative value survives being written.
      w.key("modifiedNs").signed_integer(c.file->modified_ns);
      w.end_object();
    }
    w.end_object();
  }
  w.end_object();
}

void write_video_asset(json::Writer& w, const VideoAsset& asset) {
  w.begin_object();
  w.key("id").id(asset.id);
  w.key("path").string(asset.path.as_str());
  w.key("importedAt").unsigned_integer(asset.imported_at);
  // The shape object is opened whatever is known, so a video with no details is written with an
  // empty one. Inside it, each member appears only when set, and an unset one reads back as unset.
  w.key("shape").begin_object();
  if (asset.shape.width) w.key("width").unsigned_integer(*asset.shape.width);
  if (asset.shape.height) w.key("height").unsigned_integer(*asset.shape.height);
  if (asset.shape.frame_rate) {
    w.key("frameRate").begin_object();
    w.key("frames").unsigned_integer(asset.shape.frame_rate->frames);
    w.key("seconds").unsigned_integer(asset.shape.frame_rate->seconds);
    w.end_object();
  }
  if (asset.shape.codec) w.key("codec").string(*asset.shape.codec);
  w.end_object();
  w.end_object();
}

void write_subtitle_asset(json::Writer& w, const SubtitleAsset& asset) {
  w.begin_object();
  w.key("id").id(asset.id);
  w.key("path").string(asset.path.as_str());
  w.key("importedAt").unsigned_integer(asset.imported_at);
  w.key("cues").unsigned_integer(asset.cues);
  w.end_object();
}

// The kind is stored as its word, not its number, so the file's meaning does not depend on the
// enum's values.
void write_asset(json::Writer& w, const Asset& asset) {
  w.begin_object();
  w.key("id").id(asset.id);
  w.key("kind").string(asset_kind_key(asset.kind));
  w.key("path").string(asset.path.as_str());
  w.end_object();
}

}  // namespace kiv_project
