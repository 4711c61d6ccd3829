// The committed reference answers: the JSON a command answers, written down in tests/reference so
// that the front end's preview backend can be checked against the very same text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <string_view>

#include "libs/project/tests/document_fixtures.hpp"

#ifndef TESKA_REFERENCE_DIR
#error "TESKA_REFERENCE_DIR must name the folder of the reference answers"
#endif

namespace desktop_testing {

// Compares `answer` with the committed reference file `name`, or rewrites the file instead when
// TESKA_UPDATE_REFERENCE=1.
inline void expect_reference(const std::string& answer, std::string_view name) {
  const std::filesystem::path file = std::filesystem::path(TESKA_REFERENCE_DIR) / name;
  const char* update = std::getenv("TESKA_UPDATE_REFERENCE");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(file, std::ios::binary) << answer << '\n';
    GTEST_SKIP() << "rewrote " << file;
  }
  EXPECT_EQ(answer + '\n', fixtures::slurp(file))
      << "the answer differs from " << file << "; TESKA_UPDATE_REFERENCE=1 rewrites it";
}

// The text with every UUID made by the core replaced, in order of first appearance, by the fixed
// 00000000-0000-4000-8000-0000000000NN (NN counting from 01), so that random ids compare.
inline std::string stable_ids(const std::string& text) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::map<std::string, std::string> seen;
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), uuid), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    auto [at, fresh] = seen.try_emplace(it->str());
    if (fresh) {
      char tail[3];
      std::snprintf(tail, sizeof tail, "%02zx", seen.size());
      at->second = std::string("00000000-0000-4000-8000-0000000000") + tail;
    }
    out += at->second;
    last = (*it)[0].second;
  }
  out.append(last, text.cend());
  return out;
}

}  // namespace desktop_testing
