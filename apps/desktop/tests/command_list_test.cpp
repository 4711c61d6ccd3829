// The program's list of its commands, as `teska --list-commands` prints it for the check of the
// page's commands: written from the dispatcher's table, every name with its mode and the keys its
// body reads, in name order.
#include "desktop/ipc/command_list.hpp"

#include <gtest/gtest.h>

#include "shared/json.hpp"

namespace kiv_desktop {
namespace {

Answer nothing(const CommandContext&) {
  return answer_null();
}

TEST(CommandList, NamesEveryEntryWithItsModeAndItsKeysInReadingOrderSortedByName) {
  CommandTable table;
  table.push_back({"transport_play_from", CommandMode::Sync, true, {"song", "position"}, nothing});
  table.push_back({"setlist_import", CommandMode::Async, true, {}, nothing});
  table.push_back({"app_info", CommandMode::Sync, false, {}, nothing});
  // Answered later from another thread, as an asynchronous command is.
  table.push_back(ordered_command("engine_dispatch", {"command"}, [](const CommandContext&, Reply) {}));
  EXPECT_EQ(command_list_json(table),
            R"({"commands":[{"name":"app_info","mode":"sync","args":[]},)"
            R"({"name":"engine_dispatch","mode":"async","args":["command"]},)"
            R"({"name":"setlist_import","mode":"async","args":[]},)"
            R"({"name":"transport_play_from","mode":"sync","args":["song","position"]}]})"
            "\n");
}

TEST(CommandList, OfTheProgramHoldsEveryCommandOfItsTableAndNothingElse) {
  const CommandTable table = program_commands();
  const auto parsed = kiv_shared::json::parse(command_list_json(table));
  ASSERT_TRUE(parsed.has_value());
  const auto* commands = parsed->find("commands");
  ASSERT_NE(commands, nullptr);
  ASSERT_EQ(commands->as_array().size(), table.size());
  for (const auto& entry : table) {
    bool found = false;
    for (const auto& listed : commands->as_array()) {
      if (listed.find("name")->as_string() != entry.name) continue;
      found = true;
      std::vector<std::string> keys;
      for (const auto& key : listed.find("args")->as_array()) keys.push_back(key.as_string());
      EXPECT_EQ(keys, entry.args) << entry.name;
    }
    EXPECT_TRUE(found) << entry.name;
  }
}

}  // namespace
}  // namespace kiv_desktop
