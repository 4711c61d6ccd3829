/*
 * Turns a kind of file change into its word and back through one shared table, so the two
 * directions cannot drift apart.
 */
#include "shared/file_change.hpp"

#include <array>
#include <utility>

namespace kiv_shared {

namespace {

constexpr std::array<std::pair<FileChange::Kind, std::string_view>, 5> kKeys{{
    {FileChange::Kind::Rewritten, "rewritten"},
    {FileChange::Kind::Unreadable, "unreadable"},
    {FileChange::Kind::Unfit, "unfit"},
    {FileChange::Kind::Replaced, "replaced"},
    {FileChange::Kind::Removed, "removed"},
}};

}  // namespace

std::string_view file_change_key(FileChange::Kind kind) {
  for (const auto& [k, key] : kKeys)
    if (k == kind) return key;
  // Reached only by a value outside the enumerators, as each one has a row above.
  return "rewritten";
}

std::optional<FileChange::Kind> parse_file_change(std::string_view key) {
  for (const auto& [k, text] : kKeys)
    if (text == key) return k;
  return std::nullopt;
}

}  // namespace kiv_shared
