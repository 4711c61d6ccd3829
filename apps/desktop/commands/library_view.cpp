/*
 * Copies the open project into plain view structs and writes those as JSON. build_library_view
 * walks the setlists and songs, with entry_view, song_view and video_view filling the parts, and
 * write_library_view repeats that walk with a write function for the larger parts.
 * library_snapshot does the building while it holds the project lock, and the command writes after
 * the lock is released, so a view must hold copies and no references into the project. A member
 * added for the page needs a place in the struct, in the function that fills it and in its writer.
 */
#include "desktop/commands/library_view.hpp"

#include <set>
#include <type_traits>
#include <utility>

#include "core/model/video_advice.hpp"
#include "desktop/state.hpp"
#include "shared/relative_path.hpp"

namespace kiv_desktop {
namespace {

using kiv_core::Project;
using kiv_core::Song;

// Builds a string of its own, so the view keeps no tie to the project's path. A path such as
// "audio/click.wav" gives "click.wav".
std::string file_name_of(const kiv_shared::RelativePath& path) {
  return std::string(kiv_shared::path_file_name(path.as_str()));
}

// Frames over a rate, each converted to floating point first and left unrounded; a rate of 0 gives
// a value that is not finite, written as null.
double per_rate(std::uint64_t frames, kiv_shared::SampleRate rate) {
  // Divided as integers, 66150 frames at 44100 would give 1 instead of 1.5.
  return static_cast<double>(frames) / static_cast<double>(rate);
}

// Needs both the duration and the rate, and gives no value when either is unset, which is written
// as null rather than as a length of 0. With 7938000 frames at 44100 the result is 180 seconds.
std::optional<double> song_seconds(const Song& song) {
  if (!song.duration || !song.sample_rate) return std::nullopt;
  return per_rate(song.duration->value, *song.sample_rate);
}

// The track a problem of the song's files is at; none for a problem of the song itself.
std::optional<kiv_shared::TrackRole> file_problem_role(const kiv_core::SongError& problem) {
  // Chooses by the type of the problem. A type missing from the list below counts as a problem of
  // the song itself, so build_library_view would leave it out of the library's problems; a new
  // kind of file problem must be added here.
  return std::visit(
      [](const auto& p) -> std::optional<kiv_shared::TrackRole> {
        using P = std::decay_t<decltype(p)>;
        // This has to be if constexpr: with a plain if, p.role would have to compile for the types
        // that have no role as well.
        if constexpr (std::is_same_v<P, kiv_core::SongError::RateMismatch> ||
                      std::is_same_v<P, kiv_core::SongError::Damaged> ||
                      std::is_same_v<P, kiv_core::SongError::ReadsShort> ||
                      std::is_same_v<P, kiv_core::SongError::HoldsMore> ||
                      std::is_same_v<P, kiv_core::SongError::ChangedWhilePlaying>)
          return p.role;
        else
          return std::nullopt;
      },
      problem.problem);
}

// The line must have an entry, which is read without a test, but its song may be null. Notes,
// colour and exercises belong to the entry and are kept even then; title, artist, duration and
// level come from the song.
EntryView entry_view(const kiv_core::SetlistLine& line) {
  const kiv_core::SetlistEntry& entry = *line.entry;
  EntryView view;
  view.id = entry.id;
  view.song = entry.song;
  view.color = entry.color;
  view.notes = entry.notes;
  view.exercises = entry.exercises;
  if (line.song) {
    const Song& song = line.song->song;
    view.title = song.name;
    view.artist = song.artist;
    view.duration_seconds = song_seconds(song);
    view.level = song.level;
  } else {
    // The placeholder stands where a song's name would, so missing is what tells the two apart.
    // Artist, duration and level keep the defaults of EntryView.
    view.title = "Missing song";
    view.missing = true;
  }
  return view;
}

// Runs for each song while library_snapshot holds the project lock, so slow work added here would
// hold up whoever waits for that lock.
SongView song_view(const kiv_core::SongEntry& entry) {
  const Song& song = entry.song;
  SongView view;
  view.id = song.id;
  view.name = song.name;
  view.artist = song.artist;
  view.notes = song.notes;
  view.folder = entry.folder.as_str();
  for (const auto& [role, asset] : song.audio)
    view.audio.emplace(role, AudioFileView{file_name_of(asset.path), asset.imported_at});
  view.missing_roles = song.missing_roles();
  view.duration_seconds = song_seconds(song);
  for (const auto& problem : song.problems()) {
    view.problems.push_back(problem.text());
    // Such a problem stands in both lists with the same text, so changes is a part of problems, in
    // the same order.
    if (std::holds_alternative<kiv_core::SongError::ChangedWhilePlaying>(problem.problem))
      view.changes.push_back(view.problems.back());
  }
  view.pins = song.pins.entries;
  view.markers = song.markers.entries;
  view.cues.reserve(song.timeline.events.size());
  for (const auto& event : song.timeline.events) {
    std::optional<double> seconds;
    // Without a sample rate the cue is still listed, with its position in frames and no seconds.
    if (song.sample_rate) seconds = per_rate(event.position.value, *song.sample_rate);
    // Filled by position, so the order here must follow the members of TimelineCueView; the same
    // holds for SubtitlesView below.
    view.cues.push_back(
        TimelineCueView{event.id, event.position, seconds, event.kind.device_id, event.kind.signal_id});
  }
  view.favorite = song.favorite;
  if (song.video) view.video = video_view(*song.video);
  view.video_fade = song.video_fade;
  view.video_loops = song.video_loops;
  if (song.subtitles) {
    const auto& s = *song.subtitles;
    view.subtitles = SubtitlesView{s.id, file_name_of(s.path), s.imported_at, s.cues};
  }
  return view;
}

void write_exercise(json::Writer& w, const kiv_core::Exercise& x) {
  w.begin_object();
  w.key("id").id(x.id);
  w.key("label").string(x.label);
  w.key("loopStart").unsigned_integer(x.loop_start.value);
  w.key("loopEnd").unsigned_integer(x.loop_end.value);
  w.key("targetTempo").optional(x.target_tempo);
  w.key("currentTempo").optional(x.current_tempo);
  // The one member left out rather than written empty.
  if (!x.notes.empty()) w.key("notes").string(x.notes);
  w.end_object();
}

void write_entry(json::Writer& w, const EntryView& e) {
  w.begin_object();
  w.key("id").id(e.id);
  w.key("song").id(e.song);
  w.key("title").string(e.title);
  w.key("artist").string(e.artist);
  w.key("color");
  if (e.color) {
    // The label's enum value is the index, so the table must name the labels in the enum's order.
    w.string(kiv_core::kColorLabelNames[static_cast<std::size_t>(*e.color)]);
  } else {
    w.null();
  }
  w.key("notes").string(e.notes);
  w.key("durationSeconds").optional(e.duration_seconds);
  w.key("missing").boolean(e.missing);
  w.key("level").f32(e.level);
  w.key("exercises").begin_array();
  for (const auto& x : e.exercises) write_exercise(w, x);
  w.end_array();
  w.end_object();
}

void write_setlist(json::Writer& w, const SetlistView& s) {
  w.begin_object();
  w.key("id").id(s.id);
  w.key("name").string(s.name);
  w.key("notes").string(s.notes);
  w.key("entries").begin_array();
  for (const auto& e : s.entries) write_entry(w, e);
  w.end_array();
  w.key("durationSeconds").optional(s.duration_seconds);
  w.key("isFavorites").boolean(s.is_favorites);
  w.end_object();
}

void write_song(json::Writer& w, const SongView& s) {
  w.begin_object();
  w.key("id").id(s.id);
  w.key("name").string(s.name);
  w.key("artist").string(s.artist);
  w.key("notes").string(s.notes);
  w.key("folder").string(s.folder);
  w.key("audio").begin_object();
  for (const auto& [role, file] : s.audio) {
    w.key(kiv_shared::track_role_key(role)).begin_object();
    w.key("file").string(file.file);
    w.key("importedAt").unsigned_integer(file.imported_at);
    w.end_object();
  }
  w.end_object();
  w.key("missingRoles").begin_array();
  for (const auto role : s.missing_roles) w.string(kiv_shared::track_role_key(role));
  w.end_array();
  w.key("durationSeconds").optional(s.duration_seconds);
  w.key("problems").begin_array();
  for (const auto& p : s.problems) w.string(p);
  w.end_array();
  // Written only when it holds something, so a reader must take a missing key for no changes. The
  // other lists of a song are written even when empty.
  if (!s.changes.empty()) {
    w.key("changes").begin_array();
    for (const auto& c : s.changes) w.string(c);
    w.end_array();
  }
  w.key("pins").begin_array();
  for (const auto& p : s.pins) {
    w.begin_object();
    w.key("id").id(p.id);
    w.key("position").unsigned_integer(p.position.value);
    w.key("text").string(p.text);
    w.end_object();
  }
  w.end_array();
  w.key("markers").begin_array();
  for (const auto& m : s.markers) {
    w.begin_object();
    w.key("id").id(m.id);
    w.key("position").unsigned_integer(m.position.value);
    // Indexed by the enum's value like the colour names in write_entry: a new kind needs its name
    // at the same place in the table.
    w.key("kind").string(kiv_core::kMarkerKindNames[static_cast<std::size_t>(m.kind)]);
    w.key("label").string(m.label);
    w.end_object();
  }
  w.end_array();
  w.key("cues").begin_array();
  for (const auto& c : s.cues) {
    w.begin_object();
    w.key("id").id(c.id);
    w.key("position").unsigned_integer(c.position.value);
    w.key("seconds").optional(c.seconds);
    w.key("deviceId").id(c.device);
    w.key("signalId").id(c.signal);
    w.end_object();
  }
  w.end_array();
  w.key("favorite").boolean(s.favorite);
  // The key needs exactly one value after it, so a song without a video gets an explicit null; the
  // subtitles below work the same way.
  w.key("video");
  if (s.video) {
    write_video_view(w, *s.video);
  } else {
    w.null();
  }
  w.key("videoFade").begin_object();
  w.key("inMs").unsigned_integer(s.video_fade.in_ms);
  w.key("outMs").unsigned_integer(s.video_fade.out_ms);
  w.end_object();
  w.key("videoLoops").boolean(s.video_loops);
  w.key("subtitles");
  if (s.subtitles) {
    w.begin_object();
    w.key("asset").id(s.subtitles->asset);
    w.key("file").string(s.subtitles->file);
    w.key("importedAt").unsigned_integer(s.subtitles->imported_at);
    // A count, unlike the song's own "cues" above, which is an array.
    w.key("cues").unsigned_integer(s.subtitles->cues);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace

// Serves both a song's video and the show's idle video, so a change here reaches both.
VideoView video_view(const kiv_core::VideoAsset& video) {
  VideoView view;
  view.asset = video.id;
  view.file = file_name_of(video.path);
  view.imported_at = video.imported_at;
  view.width = video.shape.width;
  view.height = video.shape.height;
  // The rate becomes a plain number of frames per second; when it is not known, fps stays empty
  // and is written as null.
  if (video.shape.frame_rate) view.fps = video.shape.frame_rate->per_second();
  view.codec = video.shape.codec;
  // Worked out from the shape at each build, so the view never carries advice for an earlier
  // shape.
  for (const auto& advice : kiv_core::video_advice(video.shape)) view.advice.push_back(advice.text());
  return view;
}

// Takes no lock itself: the caller must keep the project from changing until this returns, as
// library_snapshot does.
LibraryView build_library_view(const Project& project) {
  LibraryView view;
  const auto setlists = project.ordered_setlists(kiv_core::SetlistScope::Backstage);
  view.setlists.reserve(setlists.size());
  // Only remembers the ids already seen. The order stays that of setlists and the first place
  // counts, so A, B, A is listed as A, B.
  std::set<kiv_shared::SetlistId> listed;
  for (const kiv_core::Setlist& setlist : setlists) {
    // A stored order that names a setlist twice (a hand-edited show.json keeps it so) lists it once.
    if (!listed.insert(setlist.id).second) continue;
    SetlistView s;
    s.id = setlist.id;
    s.name = setlist.name;
    s.notes = setlist.notes;
    s.is_favorites = setlist.favorites;
    const auto lines = project.setlist_lines(setlist.id);
    s.entries.reserve(lines.size());
    for (const auto& line : lines) s.entries.push_back(entry_view(line));
    // Asked of the project rather than added up from the entries above, so what a missing song or
    // an unknown length does to the total is settled there.
    s.duration_seconds = project.setlist_seconds(setlist.id);
    view.setlists.push_back(std::move(s));
  }
  // Kept in a variable because it is walked twice, for the song views and again for the problems
  // at their files.
  const auto songs = project.songs_sorted();
  view.songs.reserve(songs.size());
  for (const kiv_core::SongEntry& entry : songs) view.songs.push_back(song_view(entry));
  const auto& show = project.show;
  if (show.idle_video) view.idle_video = video_view(*show.idle_video);
  if (show.idle_audio) {
    const auto& a = *show.idle_audio;
    view.idle_audio = IdleAudioView{a.id, file_name_of(a.path), a.imported_at};
  }
  view.idle_audio_level = show.idle_audio_level;
  // An assignment, so it must stay before the loop below, which appends to the list; the project's
  // own problems therefore come first.
  view.problems = project.problems;
  // What the song's files do not play as they should, at the file: a track at another rate (Play
  // refuses the song), a damaged file (silence plays there) and one that cannot be read to its end.
  for (const kiv_core::SongEntry& entry : songs) {
    for (const auto& problem : entry.song.problems()) {
      const auto role = file_problem_role(problem);
      // A problem of the song itself has no file to point at and is told only in that song's own
      // list, while one at a file appears in both places.
      if (!role) continue;
      const auto* asset = entry.song.audio_for_role(*role);
      // The place is the song's folder joined with the file's path: "songs/a" and "click.wav" give
      // "songs/a/click.wav". When the song has no file for the role, the folder stands alone.
      view.problems.push_back(kiv_core::Problem{
          asset ? entry.folder.as_str() + "/" + asset->path.as_str() : entry.folder.as_str(),
          problem.text()});
    }
  }
  return view;
}

std::optional<LibraryView> library_snapshot(AppState& state) {
  // Holds the lock until the function returns. open points into what it guards, and the view is
  // complete before access is destroyed, so the lock must not be let go any earlier.
  auto access = state.project->lock();
  const kiv_core::OpenProject* open = access.get();
  // No value means that no project is open; an open project without songs gives a view with an
  // empty song list instead.
  if (!open) return std::nullopt;
  return build_library_view(open->project);
}

void write_video_view(json::Writer& w, const VideoView& v) {
  w.begin_object();
  w.key("asset").id(v.asset);
  w.key("file").string(v.file);
  w.key("importedAt").unsigned_integer(v.imported_at);
  w.key("width").optional(v.width);
  w.key("height").optional(v.height);
  w.key("fps").optional(v.fps);
  w.key("codec").optional(v.codec);
  w.key("advice").begin_array();
  for (const auto& a : v.advice) w.string(a);
  w.end_array();
  w.end_object();
}

void write_library_view(json::Writer& w, const LibraryView& view) {
  // Room for the whole answer up front: a library of a thousand songs answers about a megabyte,
  // which grown by doubling would be copied several times over.
  std::size_t bytes = 4096;
  // A rough size for each setlist: one with 20 entries adds 200 + 400 * 20 = 8200 bytes. A low
  // guess costs another growth of the text, not a wrong answer.
  for (const auto& s : view.setlists) bytes += 200 + 400 * s.entries.size();
  // A song with 2 pins, 3 markers and 5 cues adds 800 + 120 * 10 = 2000 bytes.
  for (const auto& s : view.songs) bytes += 800 + 120 * (s.pins.size() + s.markers.size() + s.cues.size());
  // The estimate is added to the text the writer already holds, since it covers only what this
  // function is about to write.
  w.reserve(w.text().size() + bytes);
  w.begin_object();
  w.key("setlists").begin_array();
  for (const auto& s : view.setlists) write_setlist(w, s);
  w.end_array();
  w.key("songs").begin_array();
  for (const auto& s : view.songs) write_song(w, s);
  w.end_array();
  w.key("idleVideo");
  if (view.idle_video) {
    write_video_view(w, *view.idle_video);
  } else {
    w.null();
  }
  w.key("idleAudio");
  if (view.idle_audio) {
    w.begin_object();
    w.key("asset").id(view.idle_audio->asset);
    w.key("file").string(view.idle_audio->file);
    w.key("importedAt").unsigned_integer(view.idle_audio->imported_at);
    w.end_object();
  } else {
    w.null();
  }
  w.key("idleAudioLevel").unsigned_integer(view.idle_audio_level);
  w.key("problems").begin_array();
  for (const auto& p : view.problems) {
    w.begin_object();
    w.key("where").string(p.where_);
    w.key("message").string(p.message);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void add_library_view_commands(CommandTable& table) {
  // Off the window's thread: a library of a thousand songs answers about a megabyte, and its
  // building waits for the project lock, which a save may hold; meanwhile the window answers the
  // page's other calls. The page has one read of the library on the wire at a time, so answers
  // taken in turn on the task runtime still arrive in the order they were asked.
  table.push_back({"library_snapshot", CommandMode::Async, true, {}, [](const CommandContext& c) -> Answer {
                     // Built under the project lock, written after its release.
                     const auto view = library_snapshot(*c.state);
                     // Having no project open is an ordinary state for the page, so the call
                     // succeeds with null rather than failing.
                     if (!view) return answer_null();
                     return answer_json(*view, write_library_view);
                   }});
}

}  // namespace kiv_desktop
