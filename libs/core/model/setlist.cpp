/*
 * Edits the lines of a setlist, converts the reader's form into the one kept in memory and words
 * the errors. Lines are found by searching for their id from the front, and they live in a vector,
 * so a pointer or iterator to one is good only until the lines next change. Moving a line keeps
 * its id, while duplicating it draws new ones. The conversion works in file order, because folding
 * in an older exercise looks back at the lines already built.
 */
#include "core/model/setlist.hpp"

#include <algorithm>

namespace kiv_core {

// The visitor needs one overload for each alternative of the variant; an alternative added without
// one does not compile.
std::string SetlistError::text() const {
  struct Text {
    std::string operator()(const LineNotFound&) const { return "that line is not in this setlist"; }
    std::string operator()(const PastEnd& e) const {
      return "position " + std::to_string(e.index) + " is past the end of the setlist (" +
             std::to_string(e.count) + " lines)";
    }
    std::string operator()(const NotAnExercise&) const { return "that line is not an exercise"; }
    std::string operator()(const LoopEndsFirst&) const { return "a loop must end after it starts"; }
    std::string operator()(const ExerciseNeedsName&) const { return "an exercise needs a name"; }
  };
  return std::visit(Text{}, reason);
}

std::ostream& operator<<(std::ostream& out, const SetlistError& error) {
  return out << error.text();
}

std::vector<Exercise> copy_exercises(const std::vector<Exercise>& exercises) {
  // Copies everything and then overwrites only the ids, so a field added to Exercise is carried
  // along without a change here.
  std::vector<Exercise> copies = exercises;
  for (auto& copy : copies) copy.id = kiv_shared::SetlistEntryId::generate();
  return copies;
}

SetlistEntry* Setlist::find_entry(const kiv_shared::SetlistEntryId& entry) {
  const auto found =
      std::find_if(entries.begin(), entries.end(), [&](const SetlistEntry& e) { return e.id == entry; });
  return found == entries.end() ? nullptr : &*found;
}

std::expected<void, SetlistError> Setlist::move_entry(const kiv_shared::SetlistEntryId& entry,
                                                      std::uint64_t to) {
  const auto found =
      std::find_if(entries.begin(), entries.end(), [&](const SetlistEntry& e) { return e.id == entry; });
  if (found == entries.end()) return std::unexpected(SetlistError{SetlistError::LineNotFound{}});
  // The index is the line's place after the move, so the count itself is already too far: with 3
  // lines, 2 makes the line last and 3 is refused.
  if (to >= entries.size()) return std::unexpected(SetlistError{SetlistError::PastEnd{to, entries.size()}});
  const auto from = static_cast<std::size_t>(found - entries.begin());
  const auto target = static_cast<std::size_t>(to);
  // A rotation moves the line without copying the others and cannot fail half-way.
  if (from < target) {
    // Moving down shifts the lines between one place forward: A B C D with A moved to 2 becomes B
    // C A D. When both indices are equal neither branch runs and nothing changes.
    std::rotate(entries.begin() + static_cast<std::ptrdiff_t>(from),
                entries.begin() + static_cast<std::ptrdiff_t>(from) + 1,
                entries.begin() + static_cast<std::ptrdiff_t>(target) + 1);
  } else if (from > target) {
    // Moving up shifts the lines between one place back: A B C D with D moved to 1 becomes A D B
    // C.
    std::rotate(entries.begin() + static_cast<std::ptrdiff_t>(target),
                entries.begin() + static_cast<std::ptrdiff_t>(from),
                entries.begin() + static_cast<std::ptrdiff_t>(from) + 1);
  }
  return {};
}

std::optional<kiv_shared::SetlistEntryId> Setlist::duplicate_entry(const kiv_shared::SetlistEntryId& entry) {
  const auto found =
      std::find_if(entries.begin(), entries.end(), [&](const SetlistEntry& e) { return e.id == entry; });
  if (found == entries.end()) return std::nullopt;
  // Built in full before the insertion, which may reallocate the vector and invalidate `found`.
  SetlistEntry copy{kiv_shared::SetlistEntryId::generate(), found->song, found->color, found->notes,
                    copy_exercises(found->exercises)};
  const auto id = copy.id;
  entries.insert(found + 1, std::move(copy));
  return id;
}

Setlist Setlist::from_file(SetlistFile file) {
  Setlist setlist{file.id, std::move(file.name), std::move(file.notes), file.favorites, {}};
  setlist.entries.reserve(file.entries.size());
  for (auto& line : file.entries) {
    if (!line.exercise) {
      setlist.entries.push_back(
          SetlistEntry{line.id, line.song, line.color, std::move(line.notes), std::move(line.exercises)});
      continue;
    }
    auto& legacy = *line.exercise;
    Exercise exercise{line.id,
                      std::move(legacy.label),
                      legacy.loop_start,
                      legacy.loop_end,
                      legacy.target_tempo,
                      legacy.current_tempo,
                      {}};
    const auto nearest = std::find_if(setlist.entries.rbegin(), setlist.entries.rend(),
                                      [&](const SetlistEntry& e) { return e.song == line.song; });
    if (nearest != setlist.entries.rend()) {
      nearest->exercises.push_back(std::move(exercise));
      continue;
    }
    // The exercise has already taken the file line's id, and lines and exercises share one id
    // space, so the new line needs another. A second older exercise of the same song then finds
    // this line and joins it.
    SetlistEntry own{kiv_shared::SetlistEntryId::generate(), line.song, line.color, std::move(line.notes),
                     std::move(line.exercises)};
    own.exercises.push_back(std::move(exercise));
    setlist.entries.push_back(std::move(own));
  }
  return setlist;
}

}  // namespace kiv_core
