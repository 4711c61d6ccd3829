// A private working folder for one export or import: new, in the system's temporary folder, named
// ".tmp" and six random letters or digits, readable by its owner only, and removed with everything
// in it when the object goes, on every road out of the command that made it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kiv_project {

class TempFolder {
 public:
  // Makes the folder in $TMPDIR, or /tmp when that is unset or empty (mkdtemp: created exclusively,
  // mode 0700, never a name someone else made first). Answers the system's error text.
  static std::expected<TempFolder, std::string> create();

  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // Removes the folder and everything in it; links inside are removed, never followed. A failure is
  // ignored: nothing more can be done about it.
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The folder temporary folders are made in: $TMPDIR, else /tmp.
std::filesystem::path system_temp_folder();

}  // namespace kiv_project
