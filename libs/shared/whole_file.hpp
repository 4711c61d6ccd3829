// Reading a whole small file (a document, notes, a signal file, the settings) in one go.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kiv_shared {

// The whole file, or the errno of the failure. Only a regular file is read: a folder answers
// EISDIR, and a pipe, device or socket placed where a file belongs answers EINVAL without being
// read, so no reader can hang on one or read without end. A link is followed to what it names.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// As above, for a file of at most `at_most` bytes: a larger one answers EFBIG, and no more than
// `at_most` + 1 bytes of it are ever read (a file that grows while it is read is caught too).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path, std::size_t at_most);

}  // namespace kiv_shared
