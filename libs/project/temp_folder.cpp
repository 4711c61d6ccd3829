/*
 * Ties a uniquely named folder to one owner: the TempFolder whose path_ is not empty removes the
 * tree, and a move passes that duty on by emptying the source.
 */
#include "project/temp_folder.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "shared/document.hpp"

namespace kiv_project {

std::filesystem::path system_temp_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp && *tmp) ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

std::expected<TempFolder, std::string> TempFolder::create() {
  // mkdtemp draws the six characters from the ASCII letters and digits.
  std::string pattern = (system_temp_folder() / ".tmpXXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(kiv_shared::os_error_text(errno));
  return TempFolder(std::filesystem::path(pattern));
}

TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  // A self-move would otherwise delete the folder and leave path_ empty.
  if (this != &other) {
    // Takes over the previous folder and removes it when this block ends.
    TempFolder old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  // With an error code, remove_all reports filesystem errors here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kiv_project
