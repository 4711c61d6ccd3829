// A private folder for the whole run of a fuzz target, for what it must put on disk.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace teska_fuzz {

// Where temporary files go: $TMPDIR, or /tmp.
inline std::string temp_base() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// Made under `base`, removed with everything in it when the program ends.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& base) {
    std::string pattern = base + "/teska-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace teska_fuzz
