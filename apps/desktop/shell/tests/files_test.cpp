/*
 * Checks how embedded page files are served, stored and generated. Small texts are gzipped in
 * memory into a table, and AppFiles answers requests from it, including for two entries damaged on
 * purpose. A table generated from the test page folder is inflated and compared with the files on
 * disk. The last tests run the embedding script through CMake as a separate command and examine
 * its exit status, its output and the source it writes. The in-memory tables depend on each other
 * and are initialised in the order they are declared.
 */
#include "desktop/shell/files.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/services.hpp"
#include "tests/support/temp_dir.hpp"

namespace kiv_desktop::shell::testing {
std::span<const EmbeddedFile> test_page_files();
}

using namespace kiv_desktop::shell;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file. Binary mode keeps
// the bytes comparable.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `text` as one gzip stream, as the build stores it.
std::string gzip(std::string_view text) {
  z_stream z{};
  // 15 is the largest window size; adding 16 asks zlib for a gzip header and trailer in place of
  // its own.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is the worst case for this stream's settings, so it is asked for after the
  // initialisation. With that much room, a single deflate call can finish.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused part of the bound; leftover zeros would count as trailing bytes after the
  // stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A file that compresses very well, so that inflating it outgrows any first guess.
const std::string big = [] {
  std::string s;
  // Gives about 1.58 million bytes that repeat every 97 lines.
  for (int i = 0; i < 200000; ++i) s += "line " + std::to_string(i % 97) + "\n";
  return s;
}();

// Declared before the table below, which is built from these strings. A gzip header takes 10
// bytes, so the copy cut to 12 keeps two bytes of compressed data and no trailer. The last entry
// is a complete stream with extra bytes behind it.
const std::string stored[] = {
    gzip("<!doctype html>"),
    gzip("export {}"),
    gzip("{}"),
    gzip("body{}"),
    gzip(""),
    gzip(big),
    gzip("damaged").substr(0, 12),
    gzip("one") + "trailing bytes",
};

// The entries are not in path order, as /index.html comes before /assets, so a lookup that relied
// on sorting could miss some of them.
const EmbeddedFile sample[] = {
    {"/index.html", stored[0]},
    {"/assets/index-1a2b3c4d.js", stored[1]},
    {"/assets/index-1a2b3c4d.js.map", stored[2]},
    {"/assets/space name.css", stored[3]},
    {"/empty.txt", stored[4]},
    {"/big.txt", stored[5]},
    {"/cut.txt", stored[6]},
    {"/longer.txt", stored[7]},
};

}  // namespace

TEST(ShellFiles, ContentTypesFollowTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The cases fix what counts as an extension: the last dot decides, so index.js.map is JSON; case
  // is ignored; a leading dot does not start one; and a dot in a folder's name does not count.
  for (auto c : {Case{"/index.html", "text/html"}, Case{"/assets/index-DFB88OU3.js", "text/javascript"},
                 Case{"/assets/x.MJS", "text/javascript"}, Case{"/assets/index.css", "text/css"},
                 Case{"/favicon.svg", "image/svg+xml"}, Case{"/favicon.png", "image/png"},
                 Case{"/assets/index.js.map", "application/json"}, Case{"/fonts/a.woff2", "font/woff2"},
                 Case{"/README", "application/octet-stream"}, Case{"/.hidden", "application/octet-stream"},
                 Case{"/assets.js/file", "application/octet-stream"}}) {
    EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  }
}

TEST(ShellFiles, AnswersFilesOfItsOwnHostAndRefusesEverythingElse) {
  AppFiles files(sample);
  struct Case {
    const char* method;
    const char* host;
    const char* path;
    int status;
    std::string_view body;
  };
  // The percent code %20 is decoded before the lookup, while the malformed %zz finds nothing. Dot
  // segments are not resolved, so /assets/../index.html is missing although /index.html exists. A
  // damaged entry gives a 500 with a message, never part of its content, and HEAD keeps the status
  // but drops the body.
  for (auto c : {
           Case{"GET", "localhost", "/index.html", 200, "<!doctype html>"},
           Case{"GET", "localhost", "/", 200, "<!doctype html>"},
           Case{"GET", "localhost", "/assets/index-1a2b3c4d.js", 200, "export {}"},
           Case{"GET", "localhost", "/assets/space%20name.css", 200, "body{}"},
           Case{"GET", "localhost", "/empty.txt", 200, ""},
           Case{"GET", "localhost", "/big.txt", 200, big},
           Case{"GET", "localhost", "/cut.txt", 500, "the stored file is damaged"},
           Case{"GET", "localhost", "/longer.txt", 500, "the stored file is damaged"},
           Case{"HEAD", "localhost", "/index.html", 200, ""},
           Case{"GET", "localhost", "/missing.js", 404, "not found"},
           Case{"GET", "localhost", "/assets/../index.html", 404, "not found"},
           Case{"GET", "localhost", "/assets/%zz", 404, "not found"},
           Case{"GET", "example.org", "/index.html", 404, "not found"},
           Case{"POST", "localhost", "/index.html", 405, "method not allowed"},
       }) {
    auto answer = files.answer(c.method, c.host, c.path);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.host << c.path;
    EXPECT_EQ(answer.body, c.body) << c.method << " " << c.host << c.path;
  }
  EXPECT_EQ(files.answer("GET", "localhost", "/assets/index-1a2b3c4d.js.map").content_type,
            "application/json");
}

TEST(ShellFiles, EmbeddedFolderHoldsEveryFileByteForByte) {
  auto page = teska_testing::source_dir() / "apps/desktop/shell/tests/page";
  std::set<std::string> on_disk;
  // Paths are made relative to the folder and given a leading slash, to match the embedded form,
  // such as /assets/app.js.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(page))
    if (entry.is_regular_file()) on_disk.insert("/" + entry.path().lexically_relative(page).generic_string());

  auto embedded = kiv_desktop::shell::testing::test_page_files();
  std::set<std::string> names;
  std::string previous;
  for (const auto& file : embedded) {
    names.insert(std::string(file.path));
    // Strictly less, so a path that appeared twice would fail here too.
    EXPECT_LT(previous, file.path) << "sorted by path";
    previous = file.path;
    // The leading slash is dropped because joining an absolute path would discard the folder in
    // front of it.
    EXPECT_EQ(inflate(file), read_file(page / std::string(file.path.substr(1)))) << file.path;
    EXPECT_TRUE(file.gzip.starts_with("\x1f\x8b")) << "stored as gzip: " << file.path;
  }
  // Comparing whole sets catches a file left out as well as one that should not be there.
  EXPECT_EQ(names, on_disk);
  EXPECT_TRUE(names.contains("/assets/app.js"));
}

// Runs the embedding step the way the build does, and answers its exit status and output.
static std::pair<int, std::string> embed(const std::filesystem::path& folder,
                                         const std::filesystem::path& output) {
  // Error output is merged into the text, and the shell appends the exit status as a last line, so
  // one string carries both. The hint is quoted as a whole because it contains spaces.
  std::string command = std::string("\"") + TESKA_CMAKE_COMMAND + "\" -DFOLDER=\"" + folder.string() +
                        "\" -DOUTPUT=\"" + output.string() +
                        "\" -DNAMESPACE=ns -DFUNCTION=files \"-DHINT=Build the front end first.\" -P \"" +
                        TESKA_EMBED_SCRIPT_PATH + "\" 2>&1; echo \"exit=$?\"";
  auto out = teska_testing::run_command(command);
  std::string text = out.value_or("");
  // Searches from the end, so the same word earlier in the script's output is not taken for the
  // status. Without a marker the status is -1, which no caller takes for success.
  auto at = text.rfind("exit=");
  int status = at == std::string::npos ? -1 : std::stoi(text.substr(at + 5));
  return {status, text};
}

TEST(ShellFiles, EmbeddingAMissingFolderStopsTheBuildNamingIt) {
  teska_testing::TempDir dir;
  auto [status, output] = embed(dir / "ui" / "dist", dir / "out.cpp");
  EXPECT_NE(status, 0);
  // CMake wraps a long message at its spaces: a long temporary folder puts the path on a line of
  // its own.
  std::string words;
  // Squeezes each run of white space into one space and drops it at the start, so a line break
  // followed by two spaces reads as a single space.
  for (char c : output) {
    // The cast matters because isspace is undefined for negative values, which a plain char may
    // hold.
    const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!space)
      words += c;
    else if (!words.empty() && words.back() != ' ')
      words += ' ';
  }
  EXPECT_NE(words.find("The folder to embed is missing: " + (dir / "ui" / "dist").string()),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Build the front end first."), std::string::npos) << output;
  // A failed run must not leave a source behind that a later build could pick up.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.cpp"));

  // A folder that exists but is empty is an error as well, with its own message.
  std::filesystem::create_directories(dir / "empty");
  auto [empty_status, empty_output] = embed(dir / "empty", dir / "out.cpp");
  EXPECT_NE(empty_status, 0);
  EXPECT_NE(empty_output.find("has no files"), std::string::npos) << empty_output;
}

TEST(ShellFiles, EmbeddingRewritesTheSourceOnlyWhenAFileChanged) {
  teska_testing::TempDir dir;
  std::filesystem::create_directories(dir / "dist" / "assets");
  // The temporary streams close at the end of their statements, so the contents are on disk before
  // the script runs.
  std::ofstream(dir / "dist" / "index.html") << "one";
  std::ofstream(dir / "dist" / "assets" / "a\"b.js") << "two";
  auto out = dir / "embedded.cpp";
  ASSERT_EQ(embed(dir / "dist", out).first, 0);
  auto first = read_file(out);
  // In the generated source the quote in the file's name has to appear escaped.
  EXPECT_NE(first.find("{\"/assets/a\\\"b.js\""), std::string::npos) << first;
  auto stamp = std::filesystem::last_write_time(out);
  // A name with a quote must survive both the assembler's string and C++'s.
  auto compiled =
      teska_testing::run_command(std::string("\"") + TESKA_CXX_COMPILER + "\" -std=c++23 -c -I \"" +
                                 (teska_testing::source_dir() / "apps").string() + "\" \"" + out.string() +
                                 "\" -o \"" + (dir / "embedded.o").string() + "\" 2>&1 && echo compiled");
  ASSERT_TRUE(compiled.has_value());
  // The word is echoed after the compiler succeeds, so it stands for a zero exit status.
  EXPECT_NE(compiled->find("compiled"), std::string::npos) << *compiled;

  ASSERT_EQ(embed(dir / "dist", out).first, 0);
  // A rewritten file would get a new time and be compiled again for nothing, even with the same
  // content.
  EXPECT_EQ(std::filesystem::last_write_time(out), stamp) << "unchanged input, untouched output";

  std::ofstream(dir / "dist" / "index.html") << "one, changed";
  ASSERT_EQ(embed(dir / "dist", out).first, 0);
  EXPECT_NE(read_file(out), first) << "a changed content changes the source, so it is compiled again";
  std::size_t compressed = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "embedded.cpp.gz"))
    ++compressed;
  // The folder has two files, so there are two compressed copies; a third would be the one made
  // from the earlier index.html.
  EXPECT_EQ(compressed, 2u) << "the old content's compressed copy is gone";
}
