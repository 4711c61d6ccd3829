/*
 * Puts a file failure into words from the fields its kind fills, and an errno value into the
 * system's text with its code.
 */
#include "project/file_error.hpp"

#include <cstring>

namespace kiv_project {

std::string ProjectFileError::message() const {
  switch (kind) {
    case Kind::NoParent: return path.string() + " has no parent directory";
    case Kind::Write: return "could not write " + path.string() + ": " + source;
    case Kind::Read: return "could not read " + path.string() + ": " + source;
    case Kind::Invalid: return path.string() + " is not valid project data: " + source;
    case Kind::NewerFormat:
      return "this project was saved by a newer version of the application (format " + std::to_string(found) +
             ", this build understands " + std::to_string(supported) + ")";
  }
  // Reached only if kind holds a value outside its enumerators, since each case above returns.
  return source;
}

std::string os_error_text(int error_number) {
  char buf[256];
  // The GNU strerror_r answers a pointer that may or may not be `buf`.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace kiv_project
