/*
 * Turns the error text of a failed save into a short reason to show: the system's error code is
 * read out of the text, sorted into a kind of trouble, and the kind put into words.
 */
#include "core/unsaved.hpp"

#include <cerrno>

#include "shared/document.hpp"

namespace kiv_core {

WriteTrouble write_trouble(std::string_view error) {
  const auto code = kiv_shared::os_error_code(error);
  // Text that carries no system error code, such as "setlists could not be listed", ends up with
  // the general wording.
  if (!code) return WriteTrouble::Other;
  switch (*code) {
    case ENOSPC:
    case EDQUOT:
      return WriteTrouble::DiskFull;
    case EROFS:
    case EACCES:
    case EPERM:
      return WriteTrouble::NotWritable;
    default:
      return WriteTrouble::Other;
  }
}

std::string trouble_words(WriteTrouble trouble, std::string_view folder) {
  switch (trouble) {
    case WriteTrouble::DiskFull:
      return "the disk is full";
    case WriteTrouble::NotWritable:
      return std::string(folder) + " cannot be written";
    case WriteTrouble::Other:
      break;
  }
  return "the disk could not be written to";
}

std::string trouble_in_words(std::string_view error, std::string_view folder) {
  return trouble_words(write_trouble(error), folder);
}

UnsavedDocument unsaved_document(std::string name, std::string error, std::string_view folder) {
  // Worked out before the return, which moves the error text away.
  auto reason = trouble_in_words(error, folder);
  return UnsavedDocument{std::move(name), std::move(reason), std::move(error)};
}

}  // namespace kiv_core
