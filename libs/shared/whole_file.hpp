// Reading a whole small file (a document, notes, a signal file, the settings) in one go.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace kiv_shared {

// The most a whole-file read takes: far above any real document, signal or settings file, and far
// below what would exhaust the memory of a laptop. Media files are never read whole.
inline constexpr std::size_t kWholeFileLimit = std::size_t{64} << 20;

// The whole file, or the errno of the failure. Only a regular file is read: a folder answers
// EISDIR, and a pipe, device or socket placed where a file belongs answers EINVAL without being
// read, so no reader can hang on one or read without end. A file larger than `limit` bytes (also
// one that grows past it while being read) answers EFBIG without its bytes being held, so a
// damaged or sparse file of any size is a read error and never ends the process. A link is
// followed to what it names.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                std::size_t limit = kWholeFileLimit);

}  // namespace kiv_shared
