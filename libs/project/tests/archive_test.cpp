// The set archive: what a packed archive holds (checked with Python's zipfile and `unzip -t`, not
// only with our own reader), that packing never costs the musician an archive already there, and
// that an archive from anyone is refused before anything is written when it is not safe.
#include "project/archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#include "libs/project/tests/document_fixtures.hpp"
#include "libs/project/tests/raw_zip.hpp"
#include "shared/document.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/scoped_env.hpp"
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
  put(dir / "elsewhere" / "take.wav", "kept elsewhere");
  fs::create_symlink(dir / "elsewhere", set / "songs" / "linked");  // a folder link: walked as a folder
  ASSERT_EQ(::mkfifo((set / "pipe.wav").c_str(), 0600), 0);  // never opened, never packed

  ASSERT_TRUE(pack_set(set, dir / "one.teskaset").has_value());
  // Another time zone, another moment: the same bytes.
  {
    teska_testing::ScopedEnv tz("TZ", "Pacific/Chatham");
    ::tzset();
    EXPECT_TRUE(pack_set(set, dir / "two.teskaset").has_value());
  }
  ::tzset();
  EXPECT_EQ(slurp(dir / "one.teskaset"), slurp(dir / "two.teskaset"));

  const std::vector<std::string> expected = {
      ".hidden|1980-1-1-0-0-0|100644|3|8|0",
      "B.json|1980-1-1-0-0-0|100644|3|8|0",
      "a.json|1980-1-1-0-0-0|100644|3|8|0",
      "link.json|1980-1-1-0-0-0|100644|3|8|0",
      "show.json|1980-1-1-0-0-0|100644|3|8|0",
      "songs/linked/take.wav|1980-1-1-0-0-0|100644|3|8|0",
      "songs/x/a.wav|1980-1-1-0-0-0|100644|3|8|0",
      "songs/x.json|1980-1-1-0-0-0|100644|3|8|0",
      "songs/\xc3\x89t\xc3\xa9/assets/take.wav|1980-1-1-0-0-0|100644|3|8|1",
      "ok",
  };
  EXPECT_EQ(python_view(dir / "one.teskaset"), expected);
  EXPECT_TRUE(unzip_accepts(dir / "one.teskaset"));
  EXPECT_EQ(log->with_message("packed a set").at(0).field("files"), "9");

  ASSERT_TRUE(unpack_set(dir / "one.teskaset", out()).has_value());
  auto packed = tree(set);
  packed.erase("pipe.wav");
  packed["songs/linked/take.wav"] = "kept elsewhere";
  EXPECT_EQ(tree(out()), packed);
  EXPECT_EQ(slurp(out() / "link.json"), "a");
  EXPECT_EQ(log->with_message("unpacked a set").at(0).field("files"), "9");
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

// What the disk written to does not take is told apart from what is wrong with the set, so that the
// musician hears of a full disk as such: an unpacked file that cannot be made, an archive whose
// folder is not there.
TEST_F(Archive, WhatTheDiskDoesNotTakeIsToldApartFromWhatIsWrongWithTheSet) {
  put(out() / "songs", "a file where a folder goes");
  auto unpacked = unpack_bytes(raw_zip::archive({raw_zip::stored("songs/a/backing.wav", "take")}));
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_EQ(unpacked.error(),
            (ArchiveError{ArchiveError::Kind::Disk,
                          "the set could not be unpacked: " + kiv_shared::os_error_text(ENOTDIR)}));
  put(dir / "set" / "a.wav", "a");
  auto packed = pack_set(dir / "set", dir / "no such folder" / "friday.teskaset");
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(packed.error(), (ArchiveError{ArchiveError::Kind::Disk, "the set could not be written: " +
                                                                        kiv_shared::os_error_text(ENOENT)}));
}

TEST_F(Archive, AFailedPackLeavesTheArchiveThatWasThereWholeAndNothingBeside) {
  put(dir / "set" / "a.wav", "a");
  put(dir / "exports" / "friday.teskaset", "the archive of last week");
  fs::create_symlink(dir / "gone", dir / "set" / "b.wav");  // its kind cannot be read: opening says why
  auto packed = pack_set(dir / "set", dir / "exports" / "friday.teskaset");
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(packed.error().kind, ArchiveError::Kind::Io);
  EXPECT_EQ(packed.error().message(),
            "the set could not be written: b.wav could not be read: No such file or directory (os error 2)");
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
            "the set could not be written: two of its files would have the same name, a\xef\xbf\xbd");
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

TEST_F(Archive, UnsafeOrForeignEntriesAreRefusedInTheMusiciansWordsAndNothingWritten) {
  auto with_mode = [](std::uint32_t mode) {
    auto e = raw_zip::stored("x", "target");
    e.mode = mode;
    return e;
  };
  const std::string link_text = "TESKA cannot read this set: x is a link or a device, not a file";
  auto encrypted = raw_zip::stored("secret.txt", "xxxxxxxxxxxx");
  encrypted.flags = 1;
  auto bzip2 = raw_zip::stored("b.txt", "bzip2");
  bzip2.method = 12;
  // An entry whose own header does not begin as a local header must: the directory and the entry
  // disagree, and only the directory was looked at without the consistency check.
  std::string broken_signature = raw_zip::archive({raw_zip::stored("good.txt", "fine"), raw_zip::stored("b.wav", "b")});
  broken_signature[broken_signature.find("PK\x03\x04", 4)] = 'Q';
  // A local header naming another file than the directory says.
  auto renamed = raw_zip::stored("songs/a.wav", "a");
  renamed.local_name = "songs/../../a.wav";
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
      {"encrypted", raw_zip::archive({encrypted}), "TESKA cannot read this set: secret.txt is encrypted"},
      {"bzip2", raw_zip::archive({bzip2}),
       "TESKA cannot read this set: b.txt is compressed in a way TESKA does not read"},
      {"text", "these are the notes of the show, not a set\n",
       "this file is not a TESKA set (it is not a ZIP archive)"},
      {"empty", "", "this file is not a TESKA set (it is not a ZIP archive)"},
      {"a local header without its signature", broken_signature,
       "the set is damaged: its list of files does not match the files in it"},
      {"a local header naming another file", raw_zip::archive({renamed}),
       "the set is damaged: its list of files does not match the files in it"},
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

// What the packer makes always comes back, whatever the audio; what bounds a bomb is what the
// entries state (their sum, against the limits) and the size each entry states (no entry writes
// more), never a ratio: Deflate's own best on silence is about 1032:1.
TEST_F(Archive, EverySetThePackerMakesUnpacksAndEveryBombIsRefusedByWhatBoundsIt) {
  // Five minutes of digital silence, stereo 16-bit at 48 kHz, as a song's backing track.
  put(dir / "silence" / "songs" / "count-in" / "assets" / "backing.wav", std::string(57'600'000, '\0'));
  put(dir / "silence" / "show.json", "{\"schemaVersion\": 1}\n");
  ASSERT_TRUE(pack_set(dir / "silence", dir / "silence.teskaset").has_value());
  const double silence_ratio = 57'600'000.0 / static_cast<double>(fs::file_size(dir / "silence.teskaset"));
  EXPECT_GT(silence_ratio, 1000.0) << "the silence is what Deflate packs best";
  // The largest ratio Deflate reaches, at its best level.
  auto deflate_best = raw_zip::deflated("best.raw", std::string(4u << 20, '\0'), 9);
  EXPECT_GT(static_cast<double>(deflate_best.size) / static_cast<double>(deflate_best.data.size()), 1025.0);
  // A real set: music-like bytes, several songs, nested folders.
  for (int song = 0; song < 3; ++song) {
    std::string take(300'000, '\0');
    std::uint32_t noise = 7u + static_cast<std::uint32_t>(song);
    for (auto& c : take) c = static_cast<char>((noise = noise * 1664525u + 1013904223u) >> 24);
    put(dir / "real" / "songs" / ("song-" + std::to_string(song)) / "assets" / "backing.wav", take);
    put(dir / "real" / "songs" / ("song-" + std::to_string(song)) / "metadata.json", "{}");
  }
  put(dir / "real" / "show.json", "{}");
  ASSERT_TRUE(pack_set(dir / "real", dir / "real.teskaset").has_value());

  // At the limits, exactly: it unpacks; a byte or an entry more is refused.
  const UnpackLimits small{3, 3000};
  const auto at_limits = raw_zip::archive({raw_zip::deflated("a.wav", std::string(1000, 'a')),
                                           raw_zip::deflated("b.wav", std::string(1000, 'b')),
                                           raw_zip::stored("c.wav", std::string(1000, 'c'))});
  const auto a_byte_more = raw_zip::archive({raw_zip::deflated("a.wav", std::string(1000, 'a')),
                                             raw_zip::deflated("b.wav", std::string(1001, 'b')),
                                             raw_zip::stored("c.wav", std::string(1000, 'c'))});
  const auto an_entry_more = raw_zip::archive({raw_zip::stored("a/", ""), raw_zip::stored("b/", ""),
                                               raw_zip::stored("c/", ""), raw_zip::stored("d/", "")});

  // Much stated, little held: 65 GB in a few bytes.
  auto stated = raw_zip::deflated("huge.wav", "x");
  stated.size = 65ull << 30;
  stated.zip64 = true;
  // Entries whose bytes overlap: each one's local header and data stand inside the bytes of the one
  // before it, so the archive holds far less than its entries make together.
  std::vector<raw_zip::Entry> overlapping;
  {
    std::vector<raw_zip::Entry> chain{raw_zip::deflated("e.wav", std::string(1u << 20, '\0'))};
    for (char name = 'd'; name >= 'a'; --name) {
      const auto inner = raw_zip::local_record(chain.back());
      chain.push_back(raw_zip::stored(std::string(1, name) + ".wav", inner));
    }
    // Outermost first, each pointing into the one before it.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) overlapping.push_back(*it);
    for (std::size_t i = 1; i < overlapping.size(); ++i) overlapping[i].inside_of = std::pair{i - 1, 0};
  }
  // Entries sharing one piece of data under one name.
  auto shared = raw_zip::deflated("a.wav", std::string(1u << 20, '\0'));
  std::vector<raw_zip::Entry> sharing{shared};
  for (int i = 1; i < 6; ++i) {
    auto again = shared;
    again.shares_data_of = 0;
    sharing.push_back(again);
  }
  // Folder entries: they count, though they write nothing.
  std::vector<raw_zip::Entry> many(100'001, raw_zip::stored("", ""));
  for (std::size_t i = 0; i < many.size(); ++i) many[i].name = std::to_string(i) + "/";
  // An entry that states less than its bytes inflate to: stopped at what it states.
  auto lying = raw_zip::deflated("long.wav", std::string(1u << 20, 'z'));
  lying.size = 100;
  // A stored entry that states more than it holds.
  auto short_stored = raw_zip::stored("short.wav", "only this");
  short_stored.size = 1u << 20;

  enum class Outcome { Unpacks, RefusedBeforeWriting, StoppedAtItsSize };
  const struct {
    std::string name;
    std::string bytes;
    UnpackLimits limits;
    Outcome outcome;
    std::string message;  // or, for a set that unpacks, the folder it was packed from
  } cases[] = {
      {"five minutes of silence", slurp(dir / "silence.teskaset"), {}, Outcome::Unpacks, "silence"},
      {"Deflate's largest ratio", raw_zip::archive({deflate_best}), {}, Outcome::Unpacks, ""},
      {"a real set", slurp(dir / "real.teskaset"), {}, Outcome::Unpacks, "real"},
      {"at the limits", at_limits, small, Outcome::Unpacks, ""},
      {"a byte past the limits", a_byte_more, small, Outcome::RefusedBeforeWriting,
       "this set is too large to unpack: it would take more than 3 kB"},
      {"an entry past the limits", an_entry_more, small, Outcome::RefusedBeforeWriting,
       "this set is too large to unpack: it lists more than 3 files"},
      {"65 GB stated in a few bytes", raw_zip::archive({stated}), {}, Outcome::RefusedBeforeWriting,
       "this set is too large to unpack: it would take more than 64 GB"},
      {"entries overlapping each other", raw_zip::archive(overlapping), {}, Outcome::RefusedBeforeWriting,
       "the set is damaged: its files overlap one another"},
      {"entries sharing their data and name", raw_zip::archive(sharing), {}, Outcome::RefusedBeforeWriting,
       "the set is damaged: two of its files have the same name"},
      {"100001 entries", raw_zip::archive(many), {}, Outcome::RefusedBeforeWriting,
       "this set is too large to unpack: it lists more than 100000 files"},
      {"a stored entry stating more than it holds", raw_zip::archive({short_stored}), {},
       Outcome::RefusedBeforeWriting, "the set is damaged: short.wav is not the size the set says"},
      {"an entry inflating past what it states", raw_zip::archive({lying}), {}, Outcome::StoppedAtItsSize,
       "the set is damaged: long.wav is longer than the set says"},
  };
  for (const auto& c : cases) {
    fs::remove_all(out());
    fs::create_directories(out());
    auto unpacked = unpack_bytes(c.bytes, c.limits);
    switch (c.outcome) {
      case Outcome::Unpacks:
        ASSERT_TRUE(unpacked.has_value()) << c.name << ": " << unpacked.error().message();
        // What comes back is what went in.
        if (!c.message.empty()) {
          EXPECT_EQ(tree(out()), tree(dir / c.message)) << c.name;
        }
        break;
      case Outcome::RefusedBeforeWriting:
        ASSERT_FALSE(unpacked.has_value()) << c.name;
        EXPECT_EQ(unpacked.error().message(), c.message) << c.name;
        EXPECT_NE(unpacked.error().kind, ArchiveError::Kind::Io) << c.name;
        EXPECT_EQ(entries_under(out()), 0u) << c.name;
        break;
      case Outcome::StoppedAtItsSize:
        ASSERT_FALSE(unpacked.has_value()) << c.name;
        EXPECT_EQ(unpacked.error().message(), c.message) << c.name;
        EXPECT_LE(fs::file_size(out() / "long.wav"), 100u) << c.name;
        break;
    }
  }
}

TEST_F(Archive, DamagedDataAreFoundWhileInflatingAndNamedInTheMusiciansWords) {
  put(dir / "set" / "a.txt", "the first file, whole");
  put(dir / "set" / "songs" / "a" / "backing.wav", std::string(50000, 'b') + "the end of the take");
  ASSERT_TRUE(pack_set(dir / "set", dir / "good.teskaset").has_value());
  std::string bytes = slurp(dir / "good.teskaset");
  // The second entry's data begin after its local header: flip a byte in the middle of them.
  const auto local = bytes.find("songs/a/backing.wav");
  ASSERT_NE(local, std::string::npos);
  std::string flipped = bytes;
  flipped[local + 19 + 40] = static_cast<char>(flipped[local + 19 + 40] ^ 0x20);
  auto unpacked = unpack_bytes(flipped);
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_EQ(unpacked.error().kind, ArchiveError::Kind::Io);
  EXPECT_THAT(unpacked.error().message(),
              ::testing::AnyOf("the set is damaged: songs/a/backing.wav does not match its checksum",
                               "the set is damaged: songs/a/backing.wav cannot be inflated"));
  EXPECT_EQ(slurp(out() / "a.txt"), "the first file, whole") << "the entries before it stay written";

  // A stored entry with one byte changed fails its CRC-32.
  auto changed = raw_zip::stored("songs/a/backing.wav", "stored bytes");
  changed.data[3] = 'X';
  fs::remove_all(out());
  fs::create_directories(out());
  unpacked = unpack_bytes(raw_zip::archive({changed}));
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_EQ(unpacked.error().message(), "the set is damaged: songs/a/backing.wav does not match its checksum");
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
  EXPECT_EQ(unpacked.error(),
            (ArchiveError{ArchiveError::Kind::Io, "the set could not be unpacked: Invalid argument (os error 22)"}));
  unpacked = unpack_set(dir / "missing.teskaset", out());
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_EQ(unpacked.error().message(), "the set could not be unpacked: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kiv_project
