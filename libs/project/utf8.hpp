// Telling valid UTF-8 from arbitrary bytes: folder and file names come from the disk as bytes.
#pragma once

#include <string>
#include <string_view>

namespace kiv_project {

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kiv_project
