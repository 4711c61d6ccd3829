// A temporary folder removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace teska_testing {

class TempDir {
 public:
  // In the temporary folder ($TMPDIR, else /tmp), or in `base` when one is given.
  explicit TempDir(std::string_view prefix = "teska-test", const std::filesystem::path& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace teska_testing
