/*
 * Writes the command table as JSON text ending in a newline, one object per command with its name,
 * mode and argument keys, sorted by name so that the order of the table does not decide the order
 * of the output.
 */
#include "desktop/ipc/command_list.hpp"

#include <algorithm>
#include <vector>

namespace kiv_desktop {

std::string command_list_json(const CommandTable& table) {
  std::vector<const CommandEntry*> entries;
  entries.reserve(table.size());
  // Pointers are sorted in place of entries, which leaves the table untouched and copies no
  // strings.
  for (const auto& entry : table) entries.push_back(&entry);
  std::ranges::sort(entries, [](const CommandEntry* a, const CommandEntry* b) { return a->name < b->name; });

  json::Writer w;
  w.begin_object();
  w.key("commands").begin_array();
  for (const auto* entry : entries) {
    w.begin_object();
    w.key("name").string(entry->name);
    // An ordered command's answer comes later, from another thread, as an asynchronous one's does.
    w.key("mode").string(entry->mode == CommandMode::Sync ? "sync" : "async");
    w.key("args").begin_array();
    // Argument keys keep their order in the entry; they are not sorted.
    for (const auto& key : entry->args) w.string(key);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take() + "\n";
}

}  // namespace kiv_desktop
