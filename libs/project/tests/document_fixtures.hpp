// Small builders for the document tests: fixed ids so that expected texts can be written out.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/model/project.hpp"
#include "shared/ids.hpp"
#include "shared/relative_path.hpp"

namespace fixtures {

// The id whose text is "00000000-0000-4000-8000-0000000000" followed by two hex digits of n.
template <class Id>
Id id(unsigned n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-0000000000%02x", n & 0xFFu);
  return Id::parse(text).value();
}

inline kiv_shared::RelativePath path(std::string_view text) {
  return kiv_shared::RelativePath::parse(text).value();
}

inline void put(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace fixtures

namespace kiv_core {
inline void PrintTo(const Problem& p, std::ostream* out) {
  *out << "{" << p.where_ << " | " << p.message << "}";
}
}  // namespace kiv_core
