// The set archive: what a packed archive holds (checked with Python's zipfile and `unzip -t`, not
// only with our own reader), that packing never costs the musician an archive already there, and
// that an archive from anyone is refused before anything is written when it is not safe.
#include "project/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#include "libs/project/tests/document_fixtures.hpp"
#include "libs/project/tests/raw_zip.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/services.hpp"
#include "tests/support/temp_dir.hpp"

namespace kiv_project {
namespace {

namespace fs = std::filesystem;
using fixtures::put;
using fixtures::slurp;

// Every file under `root`, relative, with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().lexically_relative(root).string()] = slurp(e.path());
  return out;
}

std::size_t entries_under(const fs::path& root) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(root)) ++n;
  return n;
}

// One line per entry as Python's zipfile reads it: name|date|mode|system|method|utf8 flag; then
// the result of its CRC test ("ok" or the first bad entry).
std::vector<std::string> python_view(const fs::path& archive) {
  const fs::path script = archive.parent_path() / "view.py";
  put(script,
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist():\n"
      "    print('%s|%s|%o|%d|%d|%d' % (i.filename, '-'.join(map(str, i.date_time)), i.external_attr >> 16,\n"
      "          i.create_system, i.compress_type, 1 if i.flag_bits & 0x800 else 0))\n"
      "print(z.testzip() or 'ok')\n");
  const auto out =
      teska_testing::run_command("/usr/bin/python3 '" + script.string() + "' '" + archive.string() + "'");
  EXPECT_TRUE(out.has_value()) << "python could not read " << archive;
  std::vector<std::string> lines;
  std::istringstream in(out.value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool unzip_accepts(const fs::path& archive) {
  return teska_testing::run_command("unzip -tqq '" + archive.string() + "' >/dev/null 2>&1 && echo ok")
             .value_or("") == "ok\n";
}

class Archive : public ::testing::Test {
 public:
  teska_testing::TempDir dir{"teska-archive"};
  teska_testing::ScopedCaptureLog log;
  fs::path out() const { return dir / "out"; }
  void SetUp() override { fs::create_directories(out()); }

  // Unpacks `bytes` written as a file into out().
  std::expected<void, ArchiveError> unpack_bytes(const std::string& bytes, const UnpackLimits& limits = {}) {
    put(dir / "set.teskaset", bytes);
    return unpack_set(dir / "set.teskaset", out(), limits);
  }
};

TEST_F(Archive, APackedFolderHoldsItsRegularFilesInComponentOrderWithFixedDatesModesAndFlags) {
  const fs::path set = dir / "set";
  put(set / "show.json", "{}\n");
  put(set / "songs" / "x.json", "x");
  put(set / "songs" / "x" / "a.wav", std::string(100000, 'a'));
  put(set / "B.json", "B");
  put(set / "a.json", "a");
  put(set / "songs" / "\xc3\x89t\xc3\xa9" / "assets" / "take.wav", "take");
  put(set / ".hidden", "h");
  fs::create_directories(set / "empty" / "deeper");
  fs::create_symlink(set / "a.json", set / "link.json");     // a file link: packed with its target's bytes
  fs::create_symlink(set, set / "songs" / "loop");           // a folder link back up: never walked
  ASSERT_EQ(::mkfifo((set / "pipe.wav").c_str(), 0600), 0);  // never opened, never packed

  ASSERT_TRUE(pack_set(set, dir / "one.teskaset").has_value());
  // Another time zone, another moment: the same bytes.
  ::setenv("TZ", "Pacific/Chatham", 1);
  ::tzset();
  ASSERT_TRUE(pack_set(set, dir / "two.teskaset").has_value());
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(slurp(dir / "one.teskaset"), slurp(dir / "two.teskaset"));

  const std::vector<std::string> expected = {
      ".hidden|1980-1-1-0-0-0|100644|3|8|0",
      "B.json|1980-1-1-0-0-0|100644|3|8|0",
      "a.json|1980-1-1-0-0-0|100644|3|8|0",
      "link.json|1980-1-1-0-0-0|100644|3|8|0",
      "show.json|1980-1-1-0-0-0|100644|3|8|0",
      "songs/x/a.wav|1980-1-1-0-0-0|100644|3|8|0",
      "songs/x.json|1980-1-1-0-0-0|100644|3|8|0",
      "songs/\xc3\x89t\xc3\xa9/assets/take.wav|1980-1-1-0-0-0|100644|3|8|1",
      "ok",
  };
  EXPECT_EQ(python_view(dir / "one.teskaset"), expected);
  EXPECT_TRUE(unzip_accepts(dir / "one.teskaset"));
  EXPECT_EQ(log->with_message("packed a set").at(0).field("files"), "8");

  ASSERT_TRUE(unpack_set(dir / "one.teskaset", out()).has_value());
  auto packed = tree(set);
  packed.erase("pipe.wav");
  EXPECT_EQ(tree(out()), packed);
  EXPECT_EQ(slurp(out() / "link.json"), "a");
  EXPECT_EQ(log->with_message("unpacked a set").at(0).field("files"), "8");
}

TEST_F(Archive, AnEmptyFolderPacksToAValidArchiveWithoutEntries) {
  fs::create_directories(dir / "set" / "only" / "folders");
  ASSERT_TRUE(pack_set(dir / "set", dir / "empty.teskaset").has_value());
  EXPECT_EQ(python_view(dir / "empty.teskaset"), std::vector<std::string>{"ok"});
  EXPECT_EQ(log->with_message("packed a set").at(0).field("files"), "0");
  ASSERT_TRUE(unpack_set(dir / "empty.teskaset", out()).has_value());
  EXPECT_EQ(entries_under(out()), 0u);
  EXPECT_EQ(log->with_message("unpacked a set").at(0).field("files"), "0");
}

TEST_F(Archive, AFailedPackLeavesTheArchiveThatWasThereWholeAndNothingBeside) {
  put(dir / "set" / "a.wav", "a");
  put(dir / "exports" / "friday.teskaset", "the archive of last week");
  fs::create_symlink(dir / "gone", dir / "set" / "b.wav");  // its kind cannot be read: opening says why
  auto packed = pack_set(dir / "set", dir / "exports" / "friday.teskaset");
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(packed.error(), (ArchiveError{ArchiveError::Kind::Io, "No such file or directory (os error 2)"}));
  EXPECT_EQ(packed.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(slurp(dir / "exports" / "friday.teskaset"), "the archive of last week");
  EXPECT_EQ(entries_under(dir / "exports"), 1u);

  // Replacing it works once the folder is fine, and leaves nothing beside it either.
  fs::remove(dir / "set" / "b.wav");
  ASSERT_TRUE(pack_set(dir / "set", dir / "exports" / "friday.teskaset").has_value());
  EXPECT_TRUE(unzip_accepts(dir / "exports" / "friday.teskaset"));
  EXPECT_EQ(entries_under(dir / "exports"), 1u);
}

TEST_F(Archive, TwoFileNamesThatBecomeOneTextAreRefusedAsADuplicate) {
  put(dir / "set" / "a\xff", "1");
  put(dir / "set" / "a\xfe", "2");
  auto packed = pack_set(dir / "set", dir / "x.teskaset");
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(packed.error().message(),
            "this file is not a TESKA set: invalid Zip archive: Duplicate filename");
  EXPECT_FALSE(fs::exists(dir / "x.teskaset"));
}

TEST_F(Archive, NamesThatClimbOutAreRefusedBeforeAnythingIsWritten) {
  const std::vector<std::string> names = {
      "../x", "/x", "C:/x", "c:x", "\\x", "//server/share/x", "a/../b", "..", ".", "./.", "a\\..\\b",
  };
  for (const auto& name : names) {
    log->clear();
    // The bad name comes last: the first pass still decides before any file is made.
    auto unpacked =
        unpack_bytes(raw_zip::archive({raw_zip::deflated("good.txt", "fine"), raw_zip::stored(name, "bad")}));
    ASSERT_FALSE(unpacked.has_value()) << name;
    EXPECT_EQ(unpacked.error(), (ArchiveError{ArchiveError::Kind::Escapes, name})) << name;
    EXPECT_EQ(unpacked.error().message(), "this set holds a file that would be written outside it: " + name);
    EXPECT_EQ(entries_under(out()), 0u) << name;
    const auto warned = log->with_message("a set held a path that climbs out of it");
    ASSERT_EQ(warned.size(), 1u) << name;
    EXPECT_EQ(warned[0].field("entry"), name);
  }
}

TEST_F(Archive, ANameHoldingANulIsRefusedBeforeAnythingIsWritten) {
  raw_zip::Entry unicode = raw_zip::stored("b.txt", "b");
  // A Unicode name field (0x7075: version 1, the CRC of the name, then the name) with a NUL in it.
  const std::string field = std::string("\x01", 1) + std::string(4, '\0') + std::string("b\0/../x", 7);
  unicode.extra = std::string("\x75\x70", 2) + static_cast<char>(field.size()) + '\0' + field;
  for (const auto& bad : {raw_zip::stored(std::string("a\0b", 3), "a"), unicode}) {
    auto unpacked = unpack_bytes(raw_zip::archive({raw_zip::stored("good.txt", "fine"), bad}));
    ASSERT_FALSE(unpacked.has_value());
    EXPECT_EQ(unpacked.error().kind, ArchiveError::Kind::Escapes);
    EXPECT_EQ(entries_under(out()), 0u);
  }
}

TEST_F(Archive, FolderEntriesAreSkippedAndOtherNamesLandWhereTheirComponentsSay) {
  auto unpacked = unpack_bytes(raw_zip::archive({
      raw_zip::stored("songs/", ""),
      raw_zip::stored("songs\\", ""),
      raw_zip::stored("../x/", ""),  // a folder entry: no rule applies, nothing is made
      raw_zip::stored("./a/./b", "1"),
      raw_zip::stored("c//d", "2"),
      raw_zip::stored("e\\f", "3"),
      raw_zip::stored("e/f", "4"),  // the later of two entries for one file wins
      raw_zip::stored("C\x82.txt", "cp437"),
  }));
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message();
  EXPECT_EQ(tree(out()), (std::map<std::string, std::string>{
                             {"a/b", "1"}, {"c/d", "2"}, {"e/f", "4"}, {"C\xc3\xa9.txt", "cp437"}}));
  EXPECT_FALSE(fs::exists(out() / "songs"));
  EXPECT_EQ(log->with_message("unpacked a set").at(0).field("files"), "8");
}

TEST_F(Archive, UnsafeOrForeignEntriesAreRefusedWithTheirTextsAndNothingWritten) {
  const std::string refused = "this file is not a TESKA set: ";
  const std::string link_text = refused + "unsupported Zip archive: link entries are not supported";
  auto with_mode = [](std::uint32_t mode) {
    auto e = raw_zip::stored("x", "target");
    e.mode = mode;
    return e;
  };
  auto encrypted = raw_zip::stored("secret.txt", "xxxxxxxxxxxx");
  encrypted.flags = 1;
  auto bzip2 = raw_zip::stored("b.txt", "bzip2");
  bzip2.method = 12;
  const struct {
    std::string name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"link", raw_zip::archive({with_mode(0120777)}), link_text},
      {"character device", raw_zip::archive({with_mode(0020644)}), link_text},
      {"block device", raw_zip::archive({with_mode(0060644)}), link_text},
      {"fifo", raw_zip::archive({with_mode(0010644)}), link_text},
      {"socket", raw_zip::archive({with_mode(0140644)}), link_text},
      {"encrypted", raw_zip::archive({encrypted}),
       refused + "unsupported Zip archive: Password required to decrypt file"},
      {"bzip2", raw_zip::archive({bzip2}),
       refused + "unsupported Zip archive: Compression method not supported"},
      {"text", "these are the notes of the show, not a set\n",
       refused + "invalid Zip archive: Could not find EOCD"},
      {"empty", "", refused + "invalid Zip archive: Could not find EOCD"},
  };
  for (const auto& c : cases) {
    auto unpacked = unpack_bytes(c.bytes);
    ASSERT_FALSE(unpacked.has_value()) << c.name;
    EXPECT_EQ(unpacked.error().message(), c.message) << c.name;
    EXPECT_EQ(entries_under(out()), 0u) << c.name;
  }
  // A setuid or executable mode on a regular file is not refused, but never honoured.
  ::umask(022);
  ASSERT_TRUE(unpack_bytes(raw_zip::archive({with_mode(0106755)})).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat((out() / "x").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Archive, ZipBombsAreRefusedBeforeAnythingIsWritten) {
  const std::string too_large =
      "this file is not a TESKA set: unsupported Zip archive: the set is too large to unpack";
  // Nothing but zeros: Deflate's best, beyond 1000:1.
  put(dir / "zeros" / "silence.raw", std::string(64u << 20, '\0'));
  ASSERT_TRUE(pack_set(dir / "zeros", dir / "zeros.teskaset").has_value());
  // Much stated, little held: 65 GiB in a few bytes.
  auto stated = raw_zip::deflated("huge.wav", "x");
  stated.size = 65ull << 30;
  stated.zip64 = true;
  // Many entries sharing one piece of data.
  auto shared = raw_zip::stored("a.wav", std::string(4000, 'a'));
  std::vector<raw_zip::Entry> sharing{shared};
  for (int i = 0; i < 5; ++i) {
    auto again = shared;
    again.shares_data_of = 0;
    sharing.push_back(again);
  }
  // Folder entries: they count, though they write nothing.
  std::vector<raw_zip::Entry> many(100'001, raw_zip::stored("", ""));
  for (std::size_t i = 0; i < many.size(); ++i) many[i].name = std::to_string(i) + "/";

  const struct {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"ratio", slurp(dir / "zeros.teskaset")},
      {"stated size", raw_zip::archive({stated})},
      {"shared data", raw_zip::archive(sharing)},
      {"entries", raw_zip::archive(many)},
  };
  for (const auto& c : cases) {
    auto unpacked = unpack_bytes(c.bytes);
    ASSERT_FALSE(unpacked.has_value()) << c.name;
    EXPECT_EQ(unpacked.error().message(), too_large) << c.name;
    EXPECT_EQ(entries_under(out()), 0u) << c.name;
  }
  // Just inside the limits the same kinds of archive unpack.
  many.resize(100'000);
  ASSERT_TRUE(unpack_bytes(raw_zip::archive(many)).has_value());
  ASSERT_TRUE(unpack_bytes(raw_zip::archive({shared})).has_value());
  EXPECT_EQ(tree(out()), (std::map<std::string, std::string>{{"a.wav", std::string(4000, 'a')}}));
}

TEST_F(Archive, DamagedDataAreFoundWhileInflatingAndStopTheUnpack) {
  put(dir / "set" / "a.txt", "the first file, whole");
  put(dir / "set" / "b.wav", std::string(50000, 'b') + "the end of the take");
  ASSERT_TRUE(pack_set(dir / "set", dir / "good.teskaset").has_value());
  std::string bytes = slurp(dir / "good.teskaset");
  // The second entry's data begin after its local header: flip a byte in the middle of them.
  const auto local = bytes.find("b.wav");
  ASSERT_NE(local, std::string::npos);
  std::string flipped = bytes;
  flipped[local + 5 + 40] = static_cast<char>(flipped[local + 5 + 40] ^ 0x20);
  auto unpacked = unpack_bytes(flipped);
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_EQ(unpacked.error(), (ArchiveError{ArchiveError::Kind::Io, "Invalid checksum"}));
  EXPECT_EQ(slurp(out() / "a.txt"), "the first file, whole") << "the entries before it stay written";

  // An entry that inflates past the size it states is stopped there.
  auto lying = raw_zip::deflated("long.wav", std::string(100000, 'z'));
  lying.size = 100;
  fs::remove_all(out());
  fs::create_directories(out());
  unpacked = unpack_bytes(raw_zip::archive({lying}));
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_EQ(unpacked.error().message(), "Invalid checksum");
  EXPECT_LE(fs::file_size(out() / "long.wav"), 100u);

  // A stored entry with one byte changed fails its CRC-32.
  auto changed = raw_zip::stored("c.txt", "stored bytes");
  changed.data[3] = 'X';
  fs::remove_all(out());
  fs::create_directories(out());
  unpacked = unpack_bytes(raw_zip::archive({changed}));
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_EQ(unpacked.error().message(), "Invalid checksum");
}

TEST_F(Archive, ArchivesOfOtherWritersUnpack) {
  put(dir / "src" / "songs" / "take" / "metadata.json", "{}");
  put(dir / "src" / "show.json", "{\"schemaVersion\": 1}");
  ASSERT_TRUE(teska_testing::run_command("cd '" + (dir / "src").string() + "' && zip -qr -6 '" +
                                         (dir / "zip.teskaset").string() + "' ."));
  ASSERT_TRUE(teska_testing::run_command("cd '" + (dir / "src").string() +
                                         "' && /usr/bin/python3 -c \"import zipfile; z = zipfile.ZipFile('" +
                                         (dir / "py.teskaset").string() +
                                         "', 'w', zipfile.ZIP_DEFLATED); z.write('show.json'); "
                                         "z.write('songs/take/metadata.json'); z.close()\""));
  for (const char* made : {"zip.teskaset", "py.teskaset"}) {
    fs::remove_all(out());
    fs::create_directories(out());
    ASSERT_TRUE(unpack_set(dir / made, out()).has_value()) << made;
    EXPECT_EQ(tree(out()), tree(dir / "src")) << made;
  }
}

TEST_F(Archive, ANamedPipeOrFolderGivenAsTheArchiveIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo((dir / "pipe.teskaset").c_str(), 0600), 0);
  auto unpacked = unpack_set(dir / "pipe.teskaset", out());
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_EQ(unpacked.error(), (ArchiveError{ArchiveError::Kind::Io, "Invalid argument (os error 22)"}));
  unpacked = unpack_set(dir / "missing.teskaset", out());
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_EQ(unpacked.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kiv_project
