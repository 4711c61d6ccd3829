/*
 * Turns a store failure into its line of text, and gives stores a default for saving several
 * songs, built on the single-song save that each concrete store supplies.
 */
#include "core/project_store.hpp"

namespace kiv_core {

std::string StoreError::text() const {
  struct Text {
    std::string operator()(const NotAProject& e) const {
      return e.path + " is not a project folder: it has no show.json";
    }
    std::string operator()(const Read& e) const { return "could not read " + e.path + ": " + e.message; }
    std::string operator()(const Save& e) const { return "could not save " + e.path + ": " + e.message; }
    std::string operator()(const Other& e) const { return e.message; }
  };
  // A kind added to the variant needs its own overload in `Text`, or this does not compile.
  return std::visit(Text{}, kind);
}

std::ostream& operator<<(std::ostream& out, const StoreError& error) {
  return out << error.text();
}

std::expected<void, StoreError> ProjectStore::save_songs(std::span<const SongEntry* const> songs) const {
  for (const SongEntry* entry : songs) {
    // Songs before the failing one stay written; an empty span succeeds.
    if (auto saved = save_song(entry->folder, entry->song); !saved) return saved;
  }
  return {};
}

}  // namespace kiv_core
