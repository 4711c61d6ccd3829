// The names the program gives the connected displays: what the Video menu shows, what the settings
// remember and what opening the stage video looks for.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kiv_desktop::shell {

// For the displays' own names (their models) in the system's order: each one's own name, or
// "Display N" (its 1-based position in the whole list) when it has none. Two displays of one model
// (a pair of stage projectors) get their positions added, "Model (2)", so that a name always finds
// exactly one display.
std::vector<std::string> display_names(const std::vector<std::optional<std::string>>& models);

}  // namespace kiv_desktop::shell
