/*
 * Claims a unique folder through mkdtemp and keeps its path for the destructor's cleanup.
 */
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace teska_testing {

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& base) {
  const auto parent = base.empty() ? std::filesystem::temp_directory_path() : base;
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  // Overwrites the X's in place, so pattern then holds the real name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Failures land in ec; an exception escaping here would terminate.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace teska_testing
