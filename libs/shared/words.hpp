#pragma once

#include <string>
#include <vector>

namespace kiv_shared {

// A list as a sentence says it: "a", "a and b", "a, b and c"; empty for none.
inline std::string joined_with_and(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

}  // namespace kiv_shared
