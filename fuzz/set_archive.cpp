// Fuzzes the set archive's reader with any bytes, unpacked into a folder of its own. Besides crashes
// and undefined behaviour it stops when an archive gets anything written outside that folder,
// gets anything but regular files and folders made, or gets anything written at all when it was
// refused for its names, its entries or its size (those refusals come before any file is made).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "project/archive.hpp"
#include "scratch_folder.hpp"

namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// One private folder for the whole run, removed at exit. In memory where the system offers it:
// every run makes and removes folders and files, which on a disk costs more than the unpacking.
const fs::path& root() {
  static const teska_fuzz::ScratchFolder made = [] {
    std::error_code ec;
    return teska_fuzz::ScratchFolder(fs::is_directory("/dev/shm", ec) ? "/dev/shm" : teska_fuzz::temp_base());
  }();
  return made.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = root() / "set.teskaset";
  const fs::path into = root() / "into";
  std::error_code ec;
  fs::remove_all(into, ec);
  fs::remove(archive, ec);
  fs::create_directories(into);
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    check(static_cast<bool>(out.flush()));
  }

  const auto unpacked = kiv_project::unpack_set(archive, into);

  // Nothing beside the archive and the folder it went into.
  for (const auto& e : fs::directory_iterator(root())) check(e.path() == archive || e.path() == into);
  // Inside, only folders and regular files.
  std::size_t written = 0;
  for (const auto& e : fs::recursive_directory_iterator(into)) {
    check(!e.is_symlink() && (e.is_directory() || e.is_regular_file()));
    ++written;
  }
  if (!unpacked && unpacked.error().kind != kiv_project::ArchiveError::Kind::Io) check(written == 0);
  if (!unpacked) check(!unpacked.error().message().empty());
  return 0;
}
