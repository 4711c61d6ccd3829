// The open file every container reader reads through: a read-only stdio stream with a buffer of our
// own, handed to the decoding libraries through their virtual I/O so that none of them opens the
// path itself (the file checked is the file read).
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace kiv_audio {

inline constexpr std::size_t kReadBufferBytes = 65536;

struct FileStream {
  std::FILE* file = nullptr;
  std::unique_ptr<char[]> buffer;

  FileStream() = default;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  ~FileStream() {
    if (file) std::fclose(file);
  }

  // Bytes in the file, or -1.
  long long size() const {
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
  }
  // The new position, or -1.
  long long seek(long long offset, int whence) {
    if (::fseeko(file, static_cast<off_t>(offset), whence) != 0) return -1;
    return static_cast<long long>(::ftello(file));
  }
  long long tell() const { return static_cast<long long>(::ftello(file)); }
  std::size_t read(void* into, std::size_t bytes) { return std::fread(into, 1, bytes, file); }
  bool failed() const { return std::ferror(file) != 0; }
};

}  // namespace kiv_audio
