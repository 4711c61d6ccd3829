/*
 * Turns a song's metadata.json into a Song and back; the notes travel separately. Reading passes
 * the top-level members to read_song_metadata, which hands nested values to the readers of the
 * anonymous namespace and stops at the first error. Cues need their own two-pass reader, because
 * their tag and the tag's members lie flat beside "id" and "position". The reader takes lists in
 * file order, and FolderProjectStore::load_show sorts them and adds the notes afterwards. The
 * writer uses the same name tables as the reader, so the two must change together.
 */
#include "project/song_document.hpp"

#include <array>
#include <vector>

#include "project/media_records.hpp"

namespace kiv_project {

using kiv_core::Marker;
using kiv_core::MarkerKind;
using kiv_core::Pin;
using kiv_core::Song;
using kiv_core::TimelineEvent;
using kiv_core::VideoFade;
using kiv_shared::Frames;
using kiv_shared::TrackRole;

namespace {

// Shared by both directions: entry 0 is the text written for a cue, and its index is the number
// that read_cue_kind accepts. Another kind needs a wider array, a new numeric test and a new bound
// in the error text.
constexpr std::array<std::string_view, 1> kCueKinds = {"deviceSignal"};


std::expected<MarkerKind, json::Error> read_marker_kind(const json::Value& v) {
  auto index = json::read_variant(v, kiv_core::kMarkerKindNames);
  if (!index) return std::unexpected(index.error());
  // The index in kMarkerKindNames is used as the enum value, so the names must stand in the order
  // of the MarkerKind values. write_song_metadata indexes the same table the other way.
  return static_cast<MarkerKind>(*index);
}

std::expected<Marker, json::Error> read_marker(const json::Value& v) {
  Marker m;
  auto r = json::read_record(v, "Marker",
                             {json::field("id", m.id), json::field("position", m.position, read_frames),
                              json::field("kind", m.kind, read_marker_kind), json::field("label", m.label)});
  if (!r) return std::unexpected(r.error());
  return m;
}

std::expected<Pin, json::Error> read_pin(const json::Value& v) {
  Pin p;
  auto r = json::read_record(v, "Pin",
                             {json::field("id", p.id), json::field("position", p.position, read_frames),
                              json::field("text", p.text)});
  if (!r) return std::unexpected(r.error());
  return p;
}

// The cue's kind tag: the string "deviceSignal", or its variant number 0.
std::expected<void, json::Error> read_cue_kind(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::String:
      if (v.as_string() == kCueKinds[0]) return {};
      return std::unexpected(json::unknown_variant(v.as_string(), kCueKinds));
    case json::Kind::Unsigned:
      // With one kind only 0 is in range; 1 is refused with the bound "0 <= i < 1".
      if (v.as_unsigned() == 0) return {};
      return std::unexpected(json::invalid_value("integer `" + std::to_string(v.as_unsigned()) + "`",
                                                 "variant index 0 <= i < 1"));
    default:
      return std::unexpected(json::invalid_type(v, "variant identifier"));
  }
}

// A cue is one flat object: its own "id" and "position", the tag "kind" and the kind's own
// members beside it. It has no array form.
std::expected<TimelineEvent, json::Error> read_timeline_event(const json::Value& v) {
  if (v.kind() != json::Kind::Object) return std::unexpected(json::invalid_type(v, "struct TimelineEvent"));
  TimelineEvent e;
  // The first pass takes out "id" and "position" and keeps the rest in file order; the second
  // takes "kind" out of that rest, leaving the kind's own members. So a bad or missing id or
  // position is reported before any trouble with the kind, wherever the members stand. The flags
  // are needed because a position of 0 is a valid value and cannot stand for "not seen yet".
  bool have_id = false, have_position = false;
  json::Object rest;
  for (const auto& m : v.as_object()) {
    if (m.key == "id") {
      if (have_id) return std::unexpected(json::duplicate_field("id"));
      auto id = json::read_id<kiv_shared::TimelineEventTag>(m.value);
      if (!id) return std::unexpected(id.error());
      e.id = *id;
      have_id = true;
    } else if (m.key == "position") {
      if (have_position) return std::unexpected(json::duplicate_field("position"));
      auto p = read_frames(m.value);
      if (!p) return std::unexpected(p.error());
      e.position = *p;
      have_position = true;
    } else {
      rest.push_back(m);
    }
  }
  if (!have_id) return std::unexpected(json::missing_field("id"));
  if (!have_position) return std::unexpected(json::missing_field("position"));

  bool have_kind = false;
  json::Object kind_members;
  for (auto& m : rest) {
    if (m.key != "kind") {
      kind_members.push_back(std::move(m));
      continue;
    }
    if (have_kind) return std::unexpected(json::duplicate_field("kind"));
    // Only success matters here: with a single kind there is nothing to choose, so the tag is
    // checked and dropped, and the writer puts it back from kCueKinds.
    if (auto k = read_cue_kind(m.value); !k) return std::unexpected(k.error());
    have_kind = true;
  }
  if (!have_kind) return std::unexpected(json::missing_field("kind"));
  // Every member that was not "id", "position" or "kind" arrives here, so read_members alone
  // decides what happens to an unknown key in a cue.
  auto r = json::read_members(
      kind_members, {json::field("deviceId", e.kind.device_id), json::field("signalId", e.kind.signal_id)});
  if (!r) return std::unexpected(r.error());
  return e;
}

std::expected<VideoFade, json::Error> read_video_fade(const json::Value& v) {
  VideoFade f;
  // Each side defaults by itself: an object with only "inMs" 500 gives in_ms 500 and out_ms 0.
  auto r = json::read_record(v, "VideoFade",
                             {json::defaulted_field("inMs", f.in_ms, std::uint32_t{0}),
                              json::defaulted_field("outMs", f.out_ms, std::uint32_t{0})});
  if (!r) return std::unexpected(r.error());
  return f;
}

// The audio of each role: keys name roles, a role given twice keeps its later record.
std::expected<std::map<TrackRole, kiv_core::AudioAsset>, json::Error> read_audio_map(const json::Value& v) {
  if (v.kind() != json::Kind::Object) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<TrackRole, kiv_core::AudioAsset> out;
  for (const auto& m : v.as_object()) {
    auto role = kiv_shared::parse_track_role(m.key);
    if (!role) return std::unexpected(json::unknown_variant(m.key, kiv_shared::kTrackRoleKeys));
    // Each record is read before it is stored, so a broken record fails the whole map even when a
    // later one for the same role would have replaced it.
    auto asset = read_audio_asset(m.value);
    if (!asset) return std::unexpected(asset.error());
    out.insert_or_assign(*role, std::move(*asset));
  }
  return out;
}

// Makes a reader for a whole array out of a reader for one element, in the shape that
// defaulted_field takes. The element reader is captured by value, so the closure stays valid after
// this call returns. T has to be named by the caller because it cannot be deduced from the
// argument.
template <class T, class F>
auto list_of(F element) {
  return [element](const json::Value& v) { return json::read_list<T>(v, element); };
}

}  // namespace

std::expected<Song, json::Error> read_song_metadata(const json::Object& members) {
  Song s;
  // These land in locals because Song keeps them inside other types (entries, events, Frames).
  // They are moved in only after the whole read has succeeded.
  std::vector<Marker> markers;
  std::vector<Pin> pins;
  std::vector<TimelineEvent> timeline;
  std::optional<std::uint64_t> duration;
  auto r = json::read_members(
      members,
      {json::field("id", s.id), json::field("name", s.name),
       json::defaulted_field("artist", s.artist, std::string()),
       json::defaulted_field("audio", s.audio, std::map<TrackRole, kiv_core::AudioAsset>{}, read_audio_map),
       json::defaulted_field("assets", s.assets, std::vector<kiv_core::Asset>{},
                             list_of<kiv_core::Asset>(read_asset)),
       json::optional_field("video", s.video, read_video_asset),
       json::defaulted_field("videoFade", s.video_fade, VideoFade{}, read_video_fade),
       json::defaulted_field("videoLoops", s.video_loops, false),
       json::optional_field("subtitles", s.subtitles, read_subtitle_asset),
       json::defaulted_field("markers", markers, std::vector<Marker>{}, list_of<Marker>(read_marker)),
       json::defaulted_field("pins", pins, std::vector<Pin>{}, list_of<Pin>(read_pin)),
       json::defaulted_field("timeline", timeline, std::vector<TimelineEvent>{},
                             list_of<TimelineEvent>(read_timeline_event)),
       json::optional_field("duration", duration), json::optional_field("sampleRate", s.sample_rate),
       // A level too large for single precision saturates: it must stay a number, or the song
       // could never be read back.
       json::defaulted_field("level", s.level, 1.0f), json::defaulted_field("favorite", s.favorite, false)});
  if (!r) return std::unexpected(r.error());
  // Position order is not checked here. load_show does that and sorts where needed, so another
  // caller that relies on the order must sort for itself.
  s.markers.entries = std::move(markers);
  s.pins.entries = std::move(pins);
  s.timeline.events = std::move(timeline);
  if (duration) s.duration = Frames{*duration};
  // The notes belong to notes.md, and load_show fills them in through read_song_notes. Until then
  // the song must not go to save_song, which takes empty notes as the order to remove notes.md.
  s.notes.clear();
  return s;
}

std::expected<Song, kiv_shared::ProjectFileError> read_song_document(const std::filesystem::path& path) {
  return kiv_shared::read_document(path, read_song_metadata);
}

std::string write_song_metadata(const Song& song) {
  return kiv_shared::render_document([&](json::Writer& w) {
    w.key("id").id(song.id);
    w.key("name").string(song.name);
    w.key("artist").string(song.artist);
    w.key("audio").begin_object();
    // The map is walked in role order, so the text does not depend on the order in which the audio
    // was added.
    for (const auto& [role, asset] : song.audio) {
      w.key(kiv_shared::track_role_key(role));
      write_audio_asset(w, asset);
    }
    w.end_object();
    w.key("assets").begin_array();
    for (const auto& a : song.assets) write_asset(w, a);
    w.end_array();
    if (song.video) {
      w.key("video");
      write_video_asset(w, *song.video);
    }
    // One side that is not 0 writes both: 0 in and 250 out gives "inMs" 0 and "outMs" 250. The key
    // is left out only when both are 0.
    if (song.video_fade.in_ms != 0 || song.video_fade.out_ms != 0) {
      w.key("videoFade").begin_object();
      w.key("inMs").unsigned_integer(song.video_fade.in_ms);
      w.key("outMs").unsigned_integer(song.video_fade.out_ms);
      w.end_object();
    }
    if (song.video_loops) w.key("videoLoops").boolean(true);
    if (song.subtitles) {
      w.key("subtitles");
      write_subtitle_asset(w, *song.subtitles);
    }
    w.key("markers").begin_array();
    for (const auto& m : song.markers.entries) {
      w.begin_object();
      w.key("id").id(m.id);
      w.key("position").unsigned_integer(m.position.value);
      // The enum value indexes the table directly, so a new MarkerKind needs its name at the
      // matching place in kMarkerKindNames before a marker of that kind can be saved.
      w.key("kind").string(kiv_core::kMarkerKindNames[static_cast<std::size_t>(m.kind)]);
      w.key("label").string(m.label);
      w.end_object();
    }
    w.end_array();
    w.key("pins").begin_array();
    for (const auto& p : song.pins.entries) {
      w.begin_object();
      w.key("id").id(p.id);
      w.key("position").unsigned_integer(p.position.value);
      w.key("text").string(p.text);
      w.end_object();
    }
    w.end_array();
    w.key("timeline").begin_array();
    for (const auto& e : song.timeline.events) {
      w.begin_object();
      w.key("id").id(e.id);
      w.key("position").unsigned_integer(e.position.value);
      w.key("kind").string(kCueKinds[0]);
      w.key("deviceId").id(e.kind.device_id);
      w.key("signalId").id(e.kind.signal_id);
      w.end_object();
    }
    w.end_array();
    w.key("duration");
    if (song.duration)
      w.unsigned_integer(song.duration->value);
    else
      w.null();
    w.key("sampleRate");
    if (song.sample_rate)
      w.unsigned_integer(*song.sample_rate);
    else
      w.null();
    w.key("level").required_f32(song.level);
    w.key("favorite").boolean(song.favorite);
  });
}

}  // namespace kiv_project
