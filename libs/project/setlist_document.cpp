/*
 * Converts setlists between their JSON documents and the model. Reading has two stages: the body
 * reader fills a SetlistFile, which can still carry the older single exercise of a line, and the
 * document reader then hands it to the model's own conversion. Nested readers for entries,
 * exercises and colours each return the first error to their caller, so one bad member refuses the
 * whole setlist. Writing starts from the model and knows just the current form, so an old document
 * that is read and saved comes out in the new layout.
 */
#include "project/setlist_document.hpp"

#include <array>

#include "project/media_records.hpp"

namespace kiv_project {

using kiv_core::ColorLabel;
using kiv_core::Exercise;
using kiv_core::LegacyExercise;
using kiv_core::Setlist;
using kiv_core::SetlistEntryFile;
using kiv_core::SetlistFile;
using kiv_shared::Frames;

namespace {


// The index found in kColorLabelNames becomes the enumerator itself, and the writer indexes the
// same table, so the names must stand in ColorLabel's order.
std::expected<ColorLabel, json::Error> read_color(const json::Value& v) {
  auto index = json::read_variant(v, kiv_core::kColorLabelNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<ColorLabel>(*index);
}

// An exercise: in object form a missing tempo is none; in the array form both tempos must be
// there (null allowed) and only "notes" may be left off the end.
std::expected<Exercise, json::Error> read_exercise(const json::Value& v) {
  Exercise e;
  if (v.kind() == json::Kind::Array) {
    // In the array form position alone identifies a member, so the order of these fields is the
    // stored format and must not change. For example, an id followed by "Solo", 48000, 96000, 90,
    // null gives a loop from frame 48000 to 96000, a target tempo of 90, no current tempo and
    // empty notes.
    const json::Field fields[] = {
        json::field("id", e.id),
        json::field("label", e.label),
        json::field("loopStart", e.loop_start, read_frames),
        json::field("loopEnd", e.loop_end, read_frames),
        json::field("targetTempo", e.target_tempo,
                    [](const json::Value& t) -> std::expected<std::optional<float>, json::Error> {
                      // A required field hands its element to this reader even when it is null, so
                      // null has to be turned into "no tempo" here, before the number reader sees
                      // it.
                      if (t.is_null()) return std::optional<float>{};
                      auto f = read_f32_or_infinity(t);
                      if (!f) return std::unexpected(f.error());
                      return std::optional<float>(*f);
                    }),
        json::field("currentTempo", e.current_tempo,
                    [](const json::Value& t) -> std::expected<std::optional<float>, json::Error> {
                      if (t.is_null()) return std::optional<float>{};
                      auto f = read_f32_or_infinity(t);
                      if (!f) return std::unexpected(f.error());
                      return std::optional<float>(*f);
                    }),
        json::defaulted_field("notes", e.notes, std::string()),
    };
    auto r = json::read_sequence(v.as_array(), "struct Exercise", fields);
    if (!r) return std::unexpected(r.error());
    return e;
  }
  // The object form finds members by name, so the optional tempo fields take care of a missing
  // value themselves and need no null check of their own.
  auto r = json::read_record(
      v, "Exercise",
      {json::field("id", e.id), json::field("label", e.label),
       json::field("loopStart", e.loop_start, read_frames), json::field("loopEnd", e.loop_end, read_frames),
       json::optional_field("targetTempo", e.target_tempo, read_f32_or_infinity),
       json::optional_field("currentTempo", e.current_tempo, read_f32_or_infinity),
       json::defaulted_field("notes", e.notes, std::string())});
  if (!r) return std::unexpected(r.error());
  return e;
}

// The older exercise has neither an id nor notes, which is why it has its own type and reader
// instead of sharing read_exercise.
std::expected<LegacyExercise, json::Error> read_legacy_exercise(const json::Value& v) {
  LegacyExercise e;
  auto r =
      json::read_record(v, "LegacyExercise",
                        {json::field("label", e.label), json::field("loopStart", e.loop_start, read_frames),
                         json::field("loopEnd", e.loop_end, read_frames),
                         json::optional_field("targetTempo", e.target_tempo, read_f32_or_infinity),
                         json::optional_field("currentTempo", e.current_tempo, read_f32_or_infinity)});
  if (!r) return std::unexpected(r.error());
  return e;
}

std::expected<SetlistEntryFile, json::Error> read_entry(const json::Value& v) {
  SetlistEntryFile e;
  // Both the old "exercise" and the newer "exercises" are accepted, even together in one line.
  // They are kept apart here; merging them is left to the conversion in read_setlist_document.
  auto r = json::read_record(
      v, "SetlistEntryFile",
      {json::field("id", e.id), json::field("song", e.song),
       json::optional_field("color", e.color, read_color),
       json::defaulted_field("notes", e.notes, std::string()),
       json::optional_field("exercise", e.exercise, read_legacy_exercise),
       json::defaulted_field("exercises", e.exercises, std::vector<Exercise>{}, [](const json::Value& list) {
         return json::read_list<Exercise>(list, read_exercise);
       })});
  if (!r) return std::unexpected(r.error());
  return e;
}

// The key is written in either case, so a value must follow it. A stored 1e40 exceeds the float
// range, is read as infinity, is written here as null, and is none at the next read.
void write_tempo(json::Writer& w, std::string_view key, const std::optional<float>& tempo) {
  w.key(key);
  if (tempo)
    w.f32(*tempo);  // null when not finite
  else
    w.null();
}

}  // namespace

std::expected<SetlistFile, json::Error> read_setlist_body(const json::Object& members) {
  SetlistFile f;
  auto r = json::read_members(
      members, {json::field("id", f.id), json::field("name", f.name),
                json::defaulted_field("notes", f.notes, std::string()),
                json::defaulted_field("favorites", f.favorites, false),
                json::defaulted_field("entries", f.entries, std::vector<SetlistEntryFile>{},
                                      [](const json::Value& list) {
                                        return json::read_list<SetlistEntryFile>(list, read_entry);
                                      })});
  if (!r) return std::unexpected(r.error());
  return f;
}

std::expected<Setlist, kiv_shared::ProjectFileError> read_setlist_document(
    const std::filesystem::path& path) {
  return kiv_shared::read_document(path,
                                   [](const json::Object& members) -> std::expected<Setlist, json::Error> {
                                     // The conversion runs inside the callback, so it sees a body
                                     // whose members were all accepted; the file form is moved
                                     // from and not used again.
                                     auto file = read_setlist_body(members);
                                     if (!file) return std::unexpected(file.error());
                                     return Setlist::from_file(std::move(*file));
                                   });
}

std::string write_setlist_document(const Setlist& setlist) {
  return kiv_shared::render_document([&](json::Writer& w) {
    w.key("id").id(setlist.id);
    w.key("name").string(setlist.name);
    // Members equal to the reader's default are left out here and in the lines below; reading the
    // document back restores the same empty text or false.
    if (!setlist.notes.empty()) w.key("notes").string(setlist.notes);
    if (setlist.favorites) w.key("favorites").boolean(true);
    // The list is written even when it is empty, as are the id and name above; the optional
    // members are the ones that may be absent.
    w.key("entries").begin_array();
    for (const auto& entry : setlist.entries) {
      w.begin_object();
      w.key("id").id(entry.id);
      w.key("song").id(entry.song);
      if (entry.color)
        w.key("color").string(kiv_core::kColorLabelNames[static_cast<std::size_t>(*entry.color)]);
      if (!entry.notes.empty()) w.key("notes").string(entry.notes);
      if (!entry.exercises.empty()) {
        w.key("exercises").begin_array();
        for (const auto& ex : entry.exercises) {
          w.begin_object();
          // Id, label and both loop bounds are written unconditionally, because read_exercise
          // refuses an exercise that lacks one of them.
          w.key("id").id(ex.id);
          w.key("label").string(ex.label);
          w.key("loopStart").unsigned_integer(ex.loop_start.value);
          w.key("loopEnd").unsigned_integer(ex.loop_end.value);
          write_tempo(w, "targetTempo", ex.target_tempo);
          write_tempo(w, "currentTempo", ex.current_tempo);
          if (!ex.notes.empty()) w.key("notes").string(ex.notes);
          w.end_object();
        }
        w.end_array();
      }
      w.end_object();
    }
    w.end_array();
  });
}

}  // namespace kiv_project
