#include "project/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "project/atomic_write.hpp"
#include "project/utf8.hpp"
#include "project/work_area.hpp"
#include "shared/document.hpp"
#include "shared/fd.hpp"
#include "shared/log.hpp"

namespace kiv_project {

namespace {

namespace fs = std::filesystem;
using kiv_shared::Fd;
using kiv_shared::os_error_text;

constexpr std::string_view kTarget = "kiv_project::archive";
// Bytes move through a buffer of this size, never a whole file in memory.
constexpr std::size_t kBuffer = 8192;
constexpr std::uint64_t kLargestEntry = 0xFFFF'FFFFull;
// The fixed date and time of every entry: 1980-01-01 00:00:00.
constexpr std::uint16_t kDosDate = 0x0021;
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint32_t kEntryMode = 0100644;
// A local header before its name and extra field: 30 bytes.
constexpr std::uint64_t kLocalHeader = 30;

ArchiveError error(ArchiveError::Kind kind, std::string text) {
  return ArchiveError{kind, std::move(text)};
}
ArchiveError not_a_set() {
  return error(ArchiveError::Kind::NotASet, "it is not a ZIP archive");
}
ArchiveError damaged(std::string text) {
  return error(ArchiveError::Kind::Damaged, std::move(text));
}
ArchiveError unsupported(std::string text) {
  return error(ArchiveError::Kind::Unsupported, std::move(text));
}
ArchiveError too_large(std::string text) {
  return error(ArchiveError::Kind::TooLarge, std::move(text));
}
// What failed while the set was being written (packing).
ArchiveError not_written(std::string_view why) {
  return error(ArchiveError::Kind::Io, "the set could not be written: " + std::string(why));
}
// What the disk did not take while the set was being written (packing).
ArchiveError not_taken(std::string_view why) {
  return error(ArchiveError::Kind::Disk, "the set could not be written: " + std::string(why));
}
// What failed while the set was being read or its files made (unpacking).
ArchiveError not_unpacked(std::string_view why) {
  return error(ArchiveError::Kind::Io, "the set could not be unpacked: " + std::string(why));
}
// What the disk did not take while the set's files were being made (unpacking).
ArchiveError not_unpacked_to_disk(int code) {
  return error(ArchiveError::Kind::Disk, "the set could not be unpacked: " + os_error_text(code));
}
// An entry whose bytes turned out wrong while they were being inflated.
ArchiveError damaged_while_inflating(std::string_view entry, std::string_view what) {
  return error(ArchiveError::Kind::Io, "the set is damaged: " + std::string(entry) + " " + std::string(what));
}

// A size for the musician: "64 GB", "1.5 MB", "900 bytes".
std::string size_words(std::uint64_t bytes) {
  auto scaled = [](std::uint64_t value, double unit, const char* name) {
    char text[32];
    const double v = static_cast<double>(value) / unit;
    std::snprintf(text, sizeof text, v == static_cast<double>(static_cast<std::uint64_t>(v)) ? "%.0f %s" : "%.1f %s",
                  v, name);
    return std::string(text);
  };
  if (bytes >= 1'000'000'000) return scaled(bytes, 1e9, "GB");
  if (bytes >= 1'000'000) return scaled(bytes, 1e6, "MB");
  if (bytes >= 1'000) return scaled(bytes, 1e3, "kB");
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// The ZIP reader's refusal of the archive as a whole (opening it, reading its directory), in the
// musician's words.
ArchiveError refused_archive(const zip_error_t* e) {
  switch (zip_error_code_zip(e)) {
    case ZIP_ER_NOZIP:
      return not_a_set();
    case ZIP_ER_MULTIDISK:
      return unsupported("it is split over several files");
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      return unsupported("it is encrypted");
    case ZIP_ER_INCONS:
      return damaged("its list of files does not match the files in it");
    case ZIP_ER_EXISTS:
      return damaged("two of its files have the same name");
    case ZIP_ER_EOF:
      return damaged("it ends too early");
    default:
      break;
  }
  if (zip_error_system_type(e) == ZIP_ET_SYS && zip_error_code_system(e) != 0)
    return not_unpacked(os_error_text(zip_error_code_system(e)));
  return damaged("it cannot be read");
}

ArchiveError refused_archive_code(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  auto refused = refused_archive(&e);
  zip_error_fini(&e);
  return refused;
}

// The reader's refusal of one entry before it is copied.
ArchiveError refused_entry(const zip_error_t* e, std::string_view name) {
  switch (zip_error_code_zip(e)) {
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      return unsupported(std::string(name) + " is encrypted");
    case ZIP_ER_COMPNOTSUPP:
      return unsupported(std::string(name) + " is compressed in a way TESKA does not read");
    default:
      return refused_archive(e);
  }
}

int write_all(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// ---- Packing --------------------------------------------------------------------------------

struct FileToPack {
  fs::path path;
  std::vector<std::string> components;  // relative to the packed folder
  std::uint64_t size = 0;               // when it was found; 0 when its kind could not be read
};

std::string relative_name(const std::vector<std::string>& components) {
  std::string name;
  for (const auto& c : components) {
    if (!name.empty()) name += '/';
    name += c;
  }
  std::replace(name.begin(), name.end(), '\\', '/');
  return utf8_lossy(name);
}

// The folders from the packed one down to one being walked, by device and inode: a link that
// leads back to one of them is not walked again, or the walk would never end.
struct Walked {
  dev_t device;
  ino_t inode;
  std::shared_ptr<const Walked> parent;
};

bool on_the_way(const Walked* folder, const struct stat& st) {
  for (; folder; folder = folder->parent.get())
    if (folder->device == st.st_dev && folder->inode == st.st_ino) return true;
  return false;
}

// Every regular file under `folder`, through links to folders as through folders. A link to a file
// stands for its target, and anything else that is not a regular file is left out; a path whose
// kind cannot be read is kept, so that opening it reports why.
std::expected<std::vector<FileToPack>, ArchiveError> collect(const fs::path& folder) {
  std::vector<FileToPack> files;
  struct stat top {};
  if (::stat(folder.c_str(), &top) != 0) return std::unexpected(not_written(os_error_text(errno)));
  std::vector<std::pair<fs::path, std::shared_ptr<const Walked>>> stack{
      {folder, std::make_shared<const Walked>(Walked{top.st_dev, top.st_ino, nullptr})}};
  while (!stack.empty()) {
    auto [current, walked] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) return std::unexpected(not_written(os_error_text(ec.value())));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(not_written(os_error_text(ec.value())));
      const fs::path path = it->path();
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return std::unexpected(not_written(os_error_text(errno)));
      bool kept = S_ISREG(st.st_mode);
      if (S_ISLNK(st.st_mode)) {
        if (::stat(path.c_str(), &st) != 0) {
          st.st_size = 0;
          kept = true;  // dangling: its opening says why
        } else {
          kept = S_ISREG(st.st_mode);
        }
      }
      if (S_ISDIR(st.st_mode)) {
        if (!on_the_way(walked.get(), st))
          stack.emplace_back(path, std::make_shared<const Walked>(Walked{st.st_dev, st.st_ino, walked}));
        continue;
      }
      if (!kept) continue;
      FileToPack file{path, {}, static_cast<std::uint64_t>(st.st_size)};
      for (const auto& c : path.lexically_relative(folder)) file.components.push_back(c.string());
      files.push_back(std::move(file));
    }
    if (ec) return std::unexpected(not_written(os_error_text(ec.value())));
  }
  // Component by component, bytes compared: "songs/x/a.wav" before "songs/x.json", "B" before "a".
  std::stable_sort(files.begin(), files.end(),
                   [](const FileToPack& a, const FileToPack& b) { return a.components < b.components; });
  return files;
}

// One entry's bytes, read by the ZIP writer when it writes the archive. What goes wrong with the
// file is kept here, so that it is reported as the file operation that failed.
struct EntrySource {
  const FileToPack* file = nullptr;
  RegularFile open;
  std::uint64_t read = 0;
  zip_error_t error{};
  std::optional<ArchiveError> failure;

  zip_int64_t fail(int zip_code, int system, ArchiveError why) {
    zip_error_set(&error, zip_code, system);
    if (!failure) failure = std::move(why);
    return -1;
  }
  std::string name() const { return relative_name(file->components); }
};

zip_int64_t entry_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& s = *static_cast<EntrySource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN: {
      auto opened = open_regular_file(s.file->path);
      if (!opened) return s.fail(ZIP_ER_OPEN, 0, not_written(s.name() + " could not be read: " + opened.error()));
      if (opened->size() > kLargestEntry)
        return s.fail(ZIP_ER_INVAL, 0, not_written(s.name() + " is larger than a set can hold in one file (4 GB)"));
      s.open = std::move(*opened);
      s.read = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      const std::size_t want = static_cast<std::size_t>(std::min<zip_uint64_t>(length, kBuffer));
      for (;;) {
        const ssize_t n = ::read(s.open.fd(), data, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
          return s.fail(ZIP_ER_READ, errno, not_written(s.name() + " could not be read: " + os_error_text(errno)));
        s.read += static_cast<std::uint64_t>(n);
        // The size was stated to the writer before the first byte; a file that grows past it
        // would make a damaged entry.
        if (s.read > s.file->size)
          return s.fail(ZIP_ER_INCONS, 0, not_written(s.name() + " changed while the set was written"));
        return n;
      }
    }
    case ZIP_SOURCE_CLOSE:
      s.open = RegularFile{};
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &s.error);
      if (!st) return -1;
      zip_stat_init(st);
      st->size = s.file->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s.error, data, length);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The file the writer writes the archive into: our own, already created, so that the writer makes
// no temporary file of its own beside the musician's (a kill would leave that behind unrecorded).
// It starts empty; what the writer writes goes straight in.
struct ArchiveSink {
  int fd = -1;
  zip_error_t error{};
  std::optional<int> failed;  // the errno of a failed write

  zip_int64_t fail(int zip_code, int system) {
    zip_error_set(&error, zip_code, system);
    if (system != 0 && !failed) failed = system;
    return -1;
  }
};

zip_int64_t sink_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& s = *static_cast<ArchiveSink*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_COMMIT_WRITE:    // the caller flushes and renames
    case ZIP_SOURCE_ROLLBACK_WRITE:  // the caller removes the file
    case ZIP_SOURCE_REMOVE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_READ:  // nothing was there before
      return 0;
    case ZIP_SOURCE_TELL:
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t at = zip_source_seek_compute_offset(0, 0, data, length, &s.error);
      return at < 0 ? -1 : 0;
    }
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &s.error);
      if (!st) return -1;
      zip_stat_init(st);
      st->size = 0;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_BEGIN_WRITE:
      if (::ftruncate(s.fd, 0) != 0 || ::lseek(s.fd, 0, SEEK_SET) < 0) return s.fail(ZIP_ER_WRITE, errno);
      return 0;
    case ZIP_SOURCE_WRITE:
      if (int e = write_all(s.fd, static_cast<const char*>(data), static_cast<std::size_t>(length)))
        return s.fail(ZIP_ER_WRITE, e);
      return static_cast<zip_int64_t>(length);
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &s.error);
      if (!args) return -1;
      if (::lseek(s.fd, static_cast<off_t>(args->offset), args->whence) < 0) return s.fail(ZIP_ER_SEEK, errno);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const off_t at = ::lseek(s.fd, 0, SEEK_CUR);
      if (at < 0) return s.fail(ZIP_ER_TELL, errno);
      return static_cast<zip_int64_t>(at);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s.error, data, length);
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    default:
      zip_error_set(&s.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The archive being written beside its place; removed unless it was put in place.
class PendingArchive {
 public:
  explicit PendingArchive(fs::path path) : path_(std::move(path)) {}
  ~PendingArchive() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PendingArchive(const PendingArchive&) = delete;
  PendingArchive& operator=(const PendingArchive&) = delete;
  const fs::path& path() const { return path_; }
  void placed() { path_.clear(); }

 private:
  fs::path path_;
};

// What the writer reported, as the file operation of ours that failed when there was one.
ArchiveError writer_failure(zip_t* za, const ArchiveSink& sink) {
  if (sink.failed) return not_taken(os_error_text(*sink.failed));
  const zip_error_t* e = zip_get_error(za);
  if (zip_error_code_zip(e) == ZIP_ER_EXISTS) return not_written("two of its files would have the same name");
  if (zip_error_system_type(e) == ZIP_ET_SYS && zip_error_code_system(e) != 0)
    return not_written(os_error_text(zip_error_code_system(e)));
  return not_written("the archive could not be finished");
}

// Writes the entries into `out` (an empty file) with the fixed settings of every entry.
std::expected<void, ArchiveError> write_entries(int out, const std::vector<FileToPack>& files) {
  if (files.empty()) {
    // An empty set is still a valid archive: the end record alone.
    const std::array<char, 22> end_record{'P', 'K', 5, 6};
    if (int e = write_all(out, end_record.data(), end_record.size()))
      return std::unexpected(not_taken(os_error_text(e)));
    return {};
  }
  ArchiveSink sink;
  sink.fd = out;
  zip_error_init(&sink.error);
  zip_error_t open_error;
  zip_error_init(&open_error);
  zip_source_t* target = zip_source_function_create(sink_callback, &sink, &open_error);
  if (!target) {
    zip_error_fini(&open_error);
    return std::unexpected(not_written("the archive could not be started"));
  }
  zip_t* za = zip_open_from_source(target, ZIP_TRUNCATE, &open_error);
  if (!za) {
    zip_source_free(target);
    zip_error_fini(&open_error);
    return std::unexpected(not_written("the archive could not be started"));
  }
  zip_error_fini(&open_error);
  // Every source outlives the writer, which reads them when it finishes the archive.
  std::vector<std::unique_ptr<EntrySource>> sources;
  sources.reserve(files.size());
  auto give_up = [&](ArchiveError why) {
    zip_discard(za);
    for (const auto& s : sources) zip_error_fini(&s->error);
    zip_error_fini(&sink.error);
    return std::unexpected(std::move(why));
  };
  for (const auto& file : files) {
    auto& source = *sources.emplace_back(std::make_unique<EntrySource>());
    source.file = &file;
    zip_error_init(&source.error);
    zip_source_t* src = zip_source_function(za, entry_callback, &source);
    if (!src) return give_up(writer_failure(za, sink));
    const std::string name = relative_name(file.components);
    const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      if (zip_error_code_zip(zip_get_error(za)) == ZIP_ER_EXISTS)
        return give_up(not_written("two of its files would have the same name, " + name));
      return give_up(writer_failure(za, sink));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kEntryMode << 16) != 0)
      return give_up(writer_failure(za, sink));
  }
  if (zip_close(za) != 0) {
    for (const auto& s : sources)
      if (s->failure) return give_up(std::move(*s->failure));
    return give_up(writer_failure(za, sink));
  }
  for (auto& s : sources) zip_error_fini(&s->error);
  zip_error_fini(&sink.error);
  return {};
}

int flush_path(const fs::path& path, int flags) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.close_now();
}

// ---- Unpacking ------------------------------------------------------------------------------

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

bool read_at(int fd, std::uint64_t offset, void* into, std::size_t length) {
  auto* p = static_cast<char*>(into);
  while (length > 0) {
    const ssize_t n = ::pread(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// What the central directory itself says of one entry, which the reader does not show: the name
// as stored (the reader turns a NUL inside a name into a space, and a name ends at a NUL of the
// Unicode name field), and where the entry's bytes lie.
struct RawEntry {
  std::string bytes;       // the name field as stored
  bool holds_nul = false;  // in the name field or in a Unicode name field
  bool unicode_name = false;
  std::uint64_t offset = 0;      // of the local header
  std::uint64_t compressed = 0;  // the size of the bytes after it
};

// Reads a stretch of the file front to back through one buffer, so that a directory of many small
// records costs a few reads, not two per record.
class ForwardReader {
 public:
  ForwardReader(int fd, std::uint64_t from, std::uint64_t stop) : fd_(fd), at_(from), stop_(stop) {}

  // The next `length` bytes, or null when the stretch ends before them or the file cannot be read.
  const unsigned char* take(std::size_t length) {
    if (length > stop_ - at_) return nullptr;
    if (used_ + length > buffer_.size()) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
      used_ = 0;
      const std::size_t have = buffer_.size();
      const std::uint64_t left = stop_ - at_ - have;
      const std::size_t more = static_cast<std::size_t>(
          std::min<std::uint64_t>(left, std::max<std::size_t>(length - have, std::size_t{1} << 20)));
      buffer_.resize(have + more);
      if (!read_at(fd_, at_ + have, buffer_.data() + have, more)) return nullptr;
    }
    const unsigned char* p = buffer_.data() + used_;
    used_ += length;
    at_ += length;
    return p;
  }

 private:
  int fd_;
  std::uint64_t at_;
  std::uint64_t stop_;
  std::vector<unsigned char> buffer_;
  std::size_t used_ = 0;
};

// Reads the entries of the central directory whose end record starts at `end`. None when it does
// not read as one.
std::optional<std::vector<RawEntry>> central_entries(int fd, std::uint64_t file_size, std::uint64_t end,
                                                     std::uint64_t expected_count) {
  std::array<unsigned char, 22> eocd{};
  if (!read_at(fd, end, eocd.data(), eocd.size())) return std::nullopt;
  std::uint64_t count = le16(eocd.data() + 10);
  std::uint64_t size = le32(eocd.data() + 12);
  std::uint64_t offset = le32(eocd.data() + 16);
  if (count == 0xFFFF || size == 0xFFFF'FFFF || offset == 0xFFFF'FFFF) {
    std::array<unsigned char, 20> locator{};
    if (end < locator.size() || !read_at(fd, end - locator.size(), locator.data(), locator.size()))
      return std::nullopt;
    if (le32(locator.data()) != 0x07064b50) return std::nullopt;
    std::array<unsigned char, 56> eocd64{};
    if (!read_at(fd, le64(locator.data() + 8), eocd64.data(), eocd64.size())) return std::nullopt;
    if (le32(eocd64.data()) != 0x06064b50) return std::nullopt;
    count = le64(eocd64.data() + 32);
    size = le64(eocd64.data() + 40);
    offset = le64(eocd64.data() + 48);
  }
  if (count != expected_count || offset > file_size || size > file_size - offset) return std::nullopt;
  std::vector<RawEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  ForwardReader reader(fd, offset, offset + size);
  for (std::uint64_t i = 0; i < count; ++i) {
    const unsigned char* header = reader.take(46);
    if (!header || le32(header) != 0x02014b50) return std::nullopt;
    const std::size_t name_length = le16(header + 28);
    const std::size_t extra_length = le16(header + 30);
    const std::size_t comment_length = le16(header + 32);
    std::uint64_t stated_size = le32(header + 24);
    std::uint64_t compressed = le32(header + 20);
    std::uint64_t local = le32(header + 42);
    const unsigned char* variable = reader.take(name_length + extra_length + comment_length);
    if (!variable) return std::nullopt;
    RawEntry entry;
    entry.bytes.assign(reinterpret_cast<const char*>(variable), name_length);
    entry.holds_nul = entry.bytes.find('\0') != std::string::npos;
    // The extra fields: id, size, data. 0x7075 carries a UTF-8 name that a reader may use instead;
    // 0x0001 the 64-bit forms of the fields stated as 0xFFFFFFFF, in their order.
    const unsigned char* extra = variable + name_length;
    for (std::size_t e = 0; e + 4 <= extra_length;) {
      const std::uint16_t id = le16(extra + e);
      const std::size_t field = le16(extra + e + 2);
      const std::size_t begin = e + 4;
      const std::size_t finish = std::min(begin + field, extra_length);
      if (id == 0x7075) {
        entry.unicode_name = true;
        if (finish > begin + 5 && std::find(extra + begin + 5, extra + finish, 0) != extra + finish)
          entry.holds_nul = true;
      }
      if (id == 0x0001) {
        std::size_t at = begin;
        for (std::uint64_t* value : {&stated_size, &compressed, &local}) {
          if (*value != 0xFFFF'FFFF) continue;
          if (at + 8 > finish) break;
          *value = le64(extra + at);
          at += 8;
        }
      }
      e = begin + field;
    }
    entry.offset = local;
    entry.compressed = compressed;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The entries of the archive's central directory, matched entry by entry with what the reader
// found (its raw names, a NUL read as a space): the same directory the reader used, so that
// nothing the reader hides goes unseen. None when no end record gives a directory that matches.
std::optional<std::vector<RawEntry>> raw_entries(int fd, std::uint64_t file_size, zip_t* za,
                                                 std::uint64_t count) {
  const std::uint64_t tail = std::min<std::uint64_t>(file_size, 22 + 0xFFFF);
  std::vector<unsigned char> buffer(static_cast<std::size_t>(tail));
  if (!read_at(fd, file_size - tail, buffer.data(), buffer.size())) return std::nullopt;
  for (std::size_t i = buffer.size() >= 22 ? buffer.size() - 22 + 1 : 0; i-- > 0;) {
    if (le32(buffer.data() + i) != 0x06054b50) continue;
    auto entries = central_entries(fd, file_size, file_size - tail + i, count);
    if (!entries) continue;
    bool same = true;
    for (std::uint64_t k = 0; k < count && same; ++k) {
      const auto& raw = (*entries)[static_cast<std::size_t>(k)];
      if (raw.unicode_name) continue;  // the reader shows the Unicode name instead
      const char* seen = zip_get_name(za, k, ZIP_FL_ENC_RAW);
      std::string as_read = raw.bytes;
      std::replace(as_read.begin(), as_read.end(), '\0', ' ');
      same = seen != nullptr && as_read == seen;
    }
    if (same) return entries;
  }
  return std::nullopt;
}

// Whether any two entries' bytes overlap: each entry, from its local header to the end of its
// data, must end before the next begins. Entries that share their bytes are how a small archive
// states a great deal; an honest writer never makes them.
bool entries_overlap(const std::vector<RawEntry>& entries) {
  std::vector<const RawEntry*> by_offset;
  by_offset.reserve(entries.size());
  for (const auto& e : entries) by_offset.push_back(&e);
  std::sort(by_offset.begin(), by_offset.end(),
            [](const RawEntry* a, const RawEntry* b) { return a->offset < b->offset; });
  for (std::size_t i = 0; i + 1 < by_offset.size(); ++i) {
    const RawEntry& e = *by_offset[i];
    std::uint64_t end = 0;
    if (__builtin_add_overflow(e.offset, kLocalHeader + e.bytes.size(), &end) ||
        __builtin_add_overflow(end, e.compressed, &end) || end > by_offset[i + 1]->offset)
      return true;
  }
  return false;
}

// The file an entry's name asks for, relative to the folder; none when the name breaks a path rule:
// a drive ("C:" with or without "/"), a root ("/" and "//server/..."), a ".." component, or nothing
// but "." and empty components. `name` has every "\" made "/" already.
std::optional<fs::path> planned_path(std::string_view name) {
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.size() >= 2 && is_letter(name[0]) && name[1] == ':') return std::nullopt;
  if (!name.empty() && name[0] == '/') return std::nullopt;
  fs::path kept;
  bool any = false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view component = name.substr(start, slash - start);
    if (component == "..") return std::nullopt;
    if (!component.empty() && component != ".") {
      kept /= std::string(component);
      any = true;
    }
    start = slash + 1;
  }
  if (!any) return std::nullopt;
  return kept;
}

bool is_unix_system(std::uint8_t system) {
  return system == ZIP_OPSYS_UNIX || system == ZIP_OPSYS_OS_X;
}

struct Planned {
  zip_uint64_t index;
  std::string name;  // as the archive gives it, for the musician
  fs::path relative;
  std::uint64_t size;
};

// Closes the archive however the unpacking ends.
struct ArchiveCloser {
  zip_t* za;
  ~ArchiveCloser() {
    if (za) zip_discard(za);
  }
};

struct EntryCloser {
  zip_file_t* zf;
  ~EntryCloser() {
    if (zf) zip_fclose(zf);
  }
};

ArchiveError read_failure(zip_file_t* zf, std::string_view name) {
  const zip_error_t* e = zip_file_get_error(zf);
  switch (zip_error_code_zip(e)) {
    case ZIP_ER_CRC:
      return damaged_while_inflating(name, "does not match its checksum");
    case ZIP_ER_EOF:
      return damaged_while_inflating(name, "is cut short");
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_INCONS:
      return damaged_while_inflating(name, "cannot be inflated");
    default:
      break;
  }
  if (zip_error_system_type(e) == ZIP_ET_SYS && zip_error_code_system(e) != 0)
    return not_unpacked(os_error_text(zip_error_code_system(e)));
  return damaged_while_inflating(name, "cannot be read");
}

}  // namespace

std::string ArchiveError::message() const {
  switch (kind) {
    case Kind::NotASet:
      return "this file is not a TESKA set (" + text + ")";
    case Kind::Damaged:
      return "the set is damaged: " + text;
    case Kind::Unsupported:
      return "TESKA cannot read this set: " + text;
    case Kind::TooLarge:
      return "this set is too large to unpack: " + text;
    case Kind::Escapes:
      return "this set holds a file that would be written outside it: " + text;
    case Kind::Io:
    case Kind::Disk:
      break;
  }
  return text;
}

std::expected<void, ArchiveError> pack_set(const fs::path& folder, const fs::path& archive, WorkFolder* record) {
  auto files = collect(folder);
  if (!files) return std::unexpected(std::move(files.error()));
  for (const auto& file : *files) {
    if (file.size > kLargestEntry)
      return std::unexpected(
          not_written(relative_name(file.components) + " is larger than a set can hold in one file (4 GB)"));
  }

  // Written beside its place and renamed over it only once complete: a failure never costs the
  // musician the archive that was there. Recorded first, so that a kill leaves nothing unknown.
  PendingArchive pending(temp_file_name(archive));
  if (record) {
    if (auto recorded = record->will_make_outside(pending.path()); !recorded) {
      pending.placed();  // nothing was made
      return std::unexpected(not_taken(recorded.error()));
    }
  }
  Fd out(::open(pending.path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (out.get() < 0) {
    const int e = errno;
    pending.placed();  // nothing was made
    return std::unexpected(not_taken(os_error_text(e)));
  }
  if (auto written = write_entries(out.get(), *files); !written) return std::unexpected(written.error());
  if (::fsync(out.get()) != 0) return std::unexpected(not_taken(os_error_text(errno)));
  if (int e = out.close_now()) return std::unexpected(not_taken(os_error_text(e)));
  if (::rename(pending.path().c_str(), archive.c_str()) != 0)
    return std::unexpected(not_taken(os_error_text(errno)));
  pending.placed();
  const auto parent = archive.parent_path().empty() ? fs::path(".") : archive.parent_path();
  if (int e = flush_path(parent, O_RDONLY | O_DIRECTORY)) return std::unexpected(not_taken(os_error_text(e)));

  kiv_shared::log::debug(kTarget, "packed a set", {{"files", files->size()}});
  return {};
}

std::expected<void, ArchiveError> unpack_set(const fs::path& archive, const fs::path& folder,
                                             const UnpackLimits& limits) {
  auto file = open_regular_file(archive);
  if (!file) return std::unexpected(not_unpacked(file.error()));
  const std::uint64_t file_size = file->size();
  // The reader takes an empty file for an empty archive; it has no end record at all.
  if (file_size < 22) return std::unexpected(not_a_set());
  Fd for_reader(::dup(file->fd()));
  if (for_reader.get() < 0) return std::unexpected(not_unpacked(os_error_text(errno)));
  int code = 0;
  // With its consistency check: every entry's own header must match the directory.
  zip_t* za = zip_fdopen(for_reader.get(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!za) {
    // The check refuses a header that is not where the directory says as "not a ZIP archive"; a
    // file that opens without it is a ZIP archive, damaged.
    int plain_code = 0;
    if (code == ZIP_ER_NOZIP) {
      Fd again(::dup(file->fd()));
      if (again.get() >= 0) {
        if (zip_t* plain = zip_fdopen(again.get(), ZIP_RDONLY, &plain_code)) {
          again.release();
          zip_discard(plain);
          return std::unexpected(damaged("its list of files does not match the files in it"));
        }
      }
    }
    return std::unexpected(refused_archive_code(code));
  }
  for_reader.release();  // the reader closes it
  ArchiveCloser closer{za};

  const zip_int64_t listed = zip_get_num_entries(za, 0);
  if (listed < 0) return std::unexpected(refused_archive(zip_get_error(za)));
  const auto count = static_cast<std::uint64_t>(listed);
  if (count > limits.entries)
    return std::unexpected(too_large("it lists more than " + std::to_string(limits.entries) + " files"));

  const auto raw = raw_entries(file->fd(), file_size, za, count);
  if (!raw) return std::unexpected(damaged("its list of files cannot be read"));
  if (entries_overlap(*raw)) return std::unexpected(damaged("its files overlap one another"));

  // What the archive would unpack to, from what it states, before anything is opened. No entry
  // writes more than it states, so this bounds what the whole archive can make.
  std::uint64_t total = 0, compressed = 0;
  bool overflow = false;
  std::vector<zip_stat_t> stats(static_cast<std::size_t>(count));
  for (zip_uint64_t i = 0; i < count; ++i) {
    zip_stat_t& st = stats[static_cast<std::size_t>(i)];
    if (zip_stat_index(za, i, 0, &st) != 0) return std::unexpected(refused_archive(zip_get_error(za)));
    overflow |= __builtin_add_overflow(total, st.size, &total);
    overflow |= __builtin_add_overflow(compressed, st.comp_size, &compressed);
  }
  if (overflow || total > limits.bytes)
    return std::unexpected(too_large("it would take more than " + size_words(limits.bytes)));
  if (compressed > file_size) return std::unexpected(damaged("it ends too early"));

  // The first pass decides, entry by entry in the archive's order, before anything is written.
  std::vector<Planned> plan;
  for (zip_uint64_t i = 0; i < count; ++i) {
    const zip_stat_t& st = stats[static_cast<std::size_t>(i)];
    const char* read_name = zip_get_name(za, i, ZIP_FL_ENC_STRICT);
    if (!read_name) return std::unexpected(refused_archive(zip_get_error(za)));
    const std::string stored = read_name;
    const std::string shown = utf8_lossy(stored);
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return std::unexpected(unsupported(shown + " is encrypted"));
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
      return std::unexpected(unsupported(shown + " is compressed in a way TESKA does not read"));
    // Stored bytes are the file itself: they must be as long as the file they state.
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE && st.comp_size != st.size)
      return std::unexpected(damaged(shown + " is not the size the set says"));
    {
      EntryCloser entry{zip_fopen_index(za, i, 0)};
      if (!entry.zf) return std::unexpected(refused_entry(zip_get_error(za), shown));
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, i, 0, &system, &attributes) != 0)
      return std::unexpected(refused_archive(zip_get_error(za)));
    if (is_unix_system(system)) {
      const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
      if (type == S_IFLNK || type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK)
        return std::unexpected(unsupported(shown + " is a link or a device, not a file"));
    }
    if (!stored.empty() && (stored.back() == '/' || stored.back() == '\\')) continue;  // a folder
    std::string name = stored;
    std::replace(name.begin(), name.end(), '\\', '/');
    auto relative = (*raw)[static_cast<std::size_t>(i)].holds_nul ? std::nullopt : planned_path(name);
    if (!relative) {
      kiv_shared::log::warn(kTarget, "a set held a path that climbs out of it", {{"entry", stored}});
      return std::unexpected(ArchiveError{ArchiveError::Kind::Escapes, stored});
    }
    plan.push_back(Planned{i, shown, std::move(*relative), st.size});
  }

  // The second pass writes, in the same order: regular files only, mode 0644, each stopped at the
  // size its entry states.
  std::vector<char> buffer(kBuffer);
  for (const auto& entry : plan) {
    const fs::path target = folder / entry.relative;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(not_unpacked_to_disk(ec.value()));
    EntryCloser source{zip_fopen_index(za, entry.index, 0)};
    if (!source.zf) return std::unexpected(refused_entry(zip_get_error(za), entry.name));
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (out.get() < 0) return std::unexpected(not_unpacked_to_disk(errno));
    std::uint64_t written = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(source.zf, buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(read_failure(source.zf, entry.name));
      if (n == 0) break;
      // Never more than the entry states, whatever its bytes inflate to.
      if (static_cast<std::uint64_t>(n) > entry.size - written)
        return std::unexpected(damaged_while_inflating(entry.name, "is longer than the set says"));
      written += static_cast<std::uint64_t>(n);
      if (int e = write_all(out.get(), buffer.data(), static_cast<std::size_t>(n)))
        return std::unexpected(not_unpacked_to_disk(e));
    }
    if (written != entry.size) return std::unexpected(damaged_while_inflating(entry.name, "is cut short"));
    if (int e = out.close_now()) return std::unexpected(not_unpacked_to_disk(e));
  }

  kiv_shared::log::debug(kTarget, "unpacked a set", {{"files", count}});
  return {};
}

}  // namespace kiv_project
