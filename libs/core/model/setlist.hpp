// Setlists: ordered lines that point at songs of the library, each with a colour and notes, and the
// practice loops (exercises) that the practice side saves inside a line.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/ids.hpp"
#include "shared/measures.hpp"

namespace kiv_core {

using kiv_shared::Frames;

enum class ColorLabel : std::uint8_t { Red, Orange, Yellow, Green, Blue, Purple, Grey };
// The stored and JSON form of each label, in the enumeration's order.
inline constexpr std::array<std::string_view, 7> kColorLabelNames{"red",  "orange", "yellow", "green",
                                                                  "blue", "purple", "grey"};

// A practice loop saved inside a line. This program reads, keeps and writes it back, and never
// makes or plays one.
struct Exercise {
  // In the same id space as the lines: removing a line by id also finds an exercise.
  kiv_shared::SetlistEntryId id;
  std::string label;
  Frames loop_start;
  Frames loop_end;
  std::optional<float> target_tempo;
  std::optional<float> current_tempo;
  std::string notes;

  bool operator==(const Exercise&) const = default;
};

struct SetlistEntry {
  kiv_shared::SetlistEntryId id;
  // May name a song the library no longer has: the line is kept and shown as missing.
  kiv_shared::SongId song;
  std::optional<ColorLabel> color;
  std::string notes;  // a cue for this line, not a fact about the song
  std::vector<Exercise> exercises;

  bool operator==(const SetlistEntry&) const = default;
};

struct SetlistError {
  struct LineNotFound {
    bool operator==(const LineNotFound&) const = default;
  };
  struct PastEnd {
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    bool operator==(const PastEnd&) const = default;
  };
  struct NotAnExercise {
    bool operator==(const NotAnExercise&) const = default;
  };
  struct LoopEndsFirst {
    bool operator==(const LoopEndsFirst&) const = default;
  };
  struct ExerciseNeedsName {
    bool operator==(const ExerciseNeedsName&) const = default;
  };

  std::variant<LineNotFound, PastEnd, NotAnExercise, LoopEndsFirst, ExerciseNeedsName> reason;

  std::string text() const;
  bool operator==(const SetlistError&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SetlistError& error);

// The older form of an exercise, in which a setlist line stood for one loop of its song. Read,
// never written.
struct LegacyExercise {
  std::string label;
  Frames loop_start;
  Frames loop_end;
  std::optional<float> target_tempo;
  std::optional<float> current_tempo;
};

// One line as the setlist reader hands it over.
struct SetlistEntryFile {
  kiv_shared::SetlistEntryId id;
  kiv_shared::SongId song;
  std::optional<ColorLabel> color;
  std::string notes;
  std::vector<Exercise> exercises;
  std::optional<LegacyExercise> exercise;
};

// One setlist as the setlist reader hands it over, before it becomes a `Setlist`.
struct SetlistFile {
  kiv_shared::SetlistId id;
  std::string name;
  std::string notes;
  bool favorites = false;
  std::vector<SetlistEntryFile> entries;
};

struct Setlist {
  kiv_shared::SetlistId id;
  std::string name;
  std::string notes;
  // The library's one favourites setlist; the interface offers no rename, copy, export or delete.
  bool favorites = false;
  std::vector<SetlistEntry> entries;  // in playing order

  // Moves the line so that it ends at index `to`; the others keep their relative order. The line
  // is looked for first, so a missing line is LineNotFound even when `to` is past the end.
  std::expected<void, SetlistError> move_entry(const kiv_shared::SetlistEntryId& entry, std::uint64_t to);
  // Puts a copy of the line (new ids for it and its exercises) right after it; none when no line
  // has that id.
  std::optional<kiv_shared::SetlistEntryId> duplicate_entry(const kiv_shared::SetlistEntryId& entry);
  // The first line with that id, front to back; null when none.
  SetlistEntry* find_entry(const kiv_shared::SetlistEntryId& entry);

  // Folds the older one-loop-per-line form into the lines: a legacy exercise joins the nearest
  // earlier line of its song under its own id, or becomes a line of its own (with a new id) when
  // there is none, so its song is never queued twice.
  static Setlist from_file(SetlistFile file);

  bool operator==(const Setlist&) const = default;
};

// Copies of the exercises, in order, each with a new id, so that no two exercises share one.
std::vector<Exercise> copy_exercises(const std::vector<Exercise>& exercises);

}  // namespace kiv_core
