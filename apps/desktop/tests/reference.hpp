// Answers compared with committed reference files, which the front end's preview backend is
// checked against too. A reference is rewritten, instead of compared, when
// TESKA_UPDATE_REFERENCE=1.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#ifndef TESKA_REFERENCE_DIR
#error "TESKA_REFERENCE_DIR must name the folder of the reference answers"
#endif

namespace desktop_testing {

// Compares `answer` with the committed reference file `name`, or rewrites the file when asked.
inline void expect_reference(const std::string& answer, std::string_view name) {
  const std::filesystem::path file = std::filesystem::path(TESKA_REFERENCE_DIR) / name;
  const char* update = std::getenv("TESKA_UPDATE_REFERENCE");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(file, std::ios::binary) << answer << '\n';
    GTEST_SKIP() << "rewrote " << file;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(answer + '\n', text.str()) << "the answer differs from " << file
                                       << "; TESKA_UPDATE_REFERENCE=1 rewrites it";
}

}  // namespace desktop_testing
