/*
 * Checks desktop logging from the filter directives to the finished file. A LogSubscriber joins a
 * LogFilter to a LogWriter, and the writer hands formatted lines to a LogSink, which holds them in
 * memory until open_log_file gives it a file. The tests read the result back either with
 * buffered() or from the file itself. The installed subscriber belongs to the whole process, so
 * the install tests uninstall before they start and again before they check what was logged. A
 * line begins with a time of 27 characters, which tests cut off with substr(27) where the clock
 * decides it.
 */
#include "desktop/runtime/logging.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace log = kiv_shared::log;
namespace fs = std::filesystem;
using kiv_desktop::LogFilter;
using kiv_desktop::LogSink;
using kiv_desktop::LogWriter;
using teska_testing::read_file;

namespace {

// Writes a small file, replacing the content of one already there. The temporary stream closes at
// the end of the statement, so the file is complete on return.
void touch(const fs::path& p) {
  std::ofstream(p) << "old\n";
}

// Looks one level deep and returns bare names, folders included. As a set, the result compares
// equal whatever order the directory is read in.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Sets or clears SPDLOG_LEVEL for the life of the object.
struct ScopedFilterVariable : teska_testing::ScopedEnv {
  explicit ScopedFilterVariable(const char* value) : ScopedEnv("SPDLOG_LEVEL", value) {}
};

// "2026-03-01T18:04:05.123456Z": digits where digits belong, the separators in their places.
bool is_timestamp(std::string_view s) {
  // A 'd' stands for a digit, and the other characters must match exactly. The length is compared
  // first, so the loop can index both texts with the same k.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (s.size() != shape.size()) return false;
  for (std::size_t k = 0; k < s.size(); ++k) {
    // The cast matters because isdigit is undefined for a negative char, which a byte above 0x7f
    // can be.
    if (shape[k] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[k])) : s[k] != shape[k]) return false;
  }
  return true;
}

// The lines of a text, each without its line feed; a last line without one is kept as it is.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // An empty text gives no lines, and a final line feed adds no empty one: for "a\n", start
  // becomes 2, the size, and the loop ends. An empty line in the middle is kept, so "a\n\nb" gives
  // "a", "" and "b".
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The fixed time behind the expected "2026-03-01T18:04:05.123456Z". Its microseconds are six
// different digits, so a lost or swapped digit would show.
std::chrono::system_clock::time_point example_time() {
  using namespace std::chrono;
  return sys_days{2026y / 3 / 1} + 18h + 4min + 5s + 123456us;
}

}  // namespace

// Each case asks whether one record passes one set of directives. The longest matching target
// decides, wherever it stands in the list, and a bare level covers the targets that no directive
// names.
TEST(LogFilter, DecidesByTheMostSpecificModulePathPrefix) {
  struct Case {
    std::string directives;
    log::Level level;
    std::string target;
    bool written;
  };
  using L = log::Level;
  // The less obvious rows: "kiv_desktopx" does not match kiv_desktop, because a prefix has to end
  // at a "::" or at the end of the target. kiv_core::engine=trace wins over the later, shorter
  // kiv_core=off. A target without a level lets even Trace through and, with no bare level beside
  // it, shuts out other targets even at Error. Spaces, letter case and a trailing comma are
  // ignored, and of two bare levels the later one counts.
  const std::vector<Case> cases = {
      {"info,kiv_desktop=debug", L::Debug, "kiv_desktop::recovery", true},
      {"info,kiv_desktop=debug", L::Debug, "kiv_desktop", true},
      {"info,kiv_desktop=debug", L::Trace, "kiv_desktop", false},
      {"info,kiv_desktop=debug", L::Debug, "kiv_desktopx", false},
      {"info,kiv_desktop=debug", L::Debug, "kiv_core::engine", false},
      {"info,kiv_desktop=debug", L::Info, "kiv_core::engine", true},
      {"warn,kiv_core::engine=trace,kiv_core=off", L::Info, "kiv_playback", false},
      {"warn,kiv_core::engine=trace,kiv_core=off", L::Warn, "kiv_playback", true},
      {"warn,kiv_core::engine=trace,kiv_core=off", L::Trace, "kiv_core::engine::queue", true},
      {"warn,kiv_core::engine=trace,kiv_core=off", L::Error, "kiv_core::store", false},
      {"kiv_audio", L::Trace, "kiv_audio::worker", true},
      {"kiv_audio", L::Error, "kiv_core", false},
      {" INFO , kiv_audio = Error ,", L::Info, "kiv_core", true},
      {" INFO , kiv_audio = Error ,", L::Warn, "kiv_audio", false},
      {"debug,info", L::Debug, "kiv_core", false},
  };
  for (const auto& c : cases) {
    auto f = LogFilter::parse(c.directives);
    // Stops the test here, because the next line dereferences the parsed filter.
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.written) << c.directives << " / " << c.target;
  }
}

TEST(LogFilter, RejectsTheWholeValueForOneInvalidDirective) {
  // An empty value or one of nothing but commas and spaces holds no directive and is refused,
  // although a trailing comma after real directives is accepted. The other values each have a part
  // that cannot be read: an unknown level, a space inside a target, no target before the "=", a
  // span in brackets, or a second "=".
  for (const char* bad : {"info,kiv_desktop=loud", "kiv desktop=info", "=info", "info,kiv[span]=debug", "",
                          " , ", "info,kiv_desktop=debug=trace"}) {
    EXPECT_FALSE(LogFilter::parse(bad)) << bad;
  }
  // From the environment, a rejected value falls back to "info,kiv_desktop=debug".
  for (const char* value : {"error,kiv_desktop=loud", "\xff\xfe", static_cast<const char*>(nullptr)}) {
    ScopedFilterVariable var(value);
    const auto f = LogFilter::from_environment();
    // Together these three answers tell the default from a plain "info" and from a plain "debug".
    EXPECT_TRUE(f.enabled(log::Level::Debug, "kiv_desktop::ipc")) << (value ? value : "(unset)");
    EXPECT_FALSE(f.enabled(log::Level::Debug, "kiv_core")) << (value ? value : "(unset)");
    EXPECT_TRUE(f.enabled(log::Level::Info, "kiv_core")) << (value ? value : "(unset)");
  }
  // A valid value replaces the default completely. The default would let this warning from
  // kiv_desktop through, and "error" does not.
  ScopedFilterVariable valid("error");
  EXPECT_FALSE(LogFilter::from_environment().enabled(log::Level::Warn, "kiv_desktop"));
}

TEST(LogLine, IsWrittenByteForByte) {
  // A plain text field is written in quotes, and one made with Field::display is written bare,
  // hence application="TESKA" beside version=1.1.0.
  const std::vector<log::Field> fields = {{"application", "TESKA"}, log::Field::display("version", "1.1.0")};
  const log::Record starting{log::Level::Info, "kiv_desktop", "starting", fields};
  EXPECT_EQ(kiv_desktop::format_log_line(starting, example_time()),
            "2026-03-01T18:04:05.123456Z  INFO kiv_desktop: starting application=\"TESKA\" version=1.1.0\n");

  struct Case {
    log::Level level;
    std::string shown;
  };
  // Levels are padded on the left to five characters, so the targets start in the same column
  // whatever the level.
  const std::vector<Case> levels = {{log::Level::Trace, "TRACE"},
                                    {log::Level::Debug, "DEBUG"},
                                    {log::Level::Info, " INFO"},
                                    {log::Level::Warn, " WARN"},
                                    {log::Level::Error, "ERROR"}};
  // Numbers and booleans are written without quotes, and 0.5 without trailing zeros.
  const std::vector<log::Field> numbers = {{"position", 48000}, {"level", 0.5}, {"on", true}};
  for (const auto& c : levels) {
    const log::Record r{c.level, "kiv_core::engine", "dispatching", numbers};
    // The zero time point checks the other end of the time format: a fraction of nothing is still
    // written as six zeros.
    EXPECT_EQ(kiv_desktop::format_log_line(r, std::chrono::system_clock::time_point{}),
              "1970-01-01T00:00:00.000000Z " + c.shown +
                  " kiv_core::engine: dispatching position=48000 level=0.5 on=true\n");
  }
}

TEST(LogLine, EscapesValuesSoThatNoneForgesASecondLine) {
  struct Case {
    log::Field field;
    std::string written;
  };
  const std::vector<Case> cases = {
      {{"song", "Intro\n2026-03-01T18:04:05.123456Z ERROR kiv_core: forged"},
       "song=\"Intro\\n2026-03-01T18:04:05.123456Z ERROR kiv_core: forged\""},
      {{"name", "say \"hi\"\\now"}, "name=\"say \\\"hi\\\"\\\\now\""},
      {{"name", "a\r\tb\x1b[31mc\x7f"}, "name=\"a\\r\\tb\\u{1b}[31mc\\u{7f}\""},
      {{"name", "x\xC2\x85y\xE2\x80\xA8z\xC3\xA9"}, "name=\"x\\u{85}y\\u{2028}z\xC3\xA9\""},
      {log::Field::display("error", "disk full\nat /tmp/a\\b"), "error=disk full\\nat /tmp/a\\b"},
  };
  for (const auto& c : cases) {
    const std::vector<log::Field> fields = {c.field};
    // The message holds a line feed too, so each case also checks that the message is escaped like
    // the values.
    const log::Record r{log::Level::Warn, "kiv_project::store", "save failed\nagain", fields};
    const std::string line = kiv_desktop::format_log_line(r, example_time());
    EXPECT_EQ(line, "2026-03-01T18:04:05.123456Z  WARN kiv_project::store: save failed\\nagain " + c.written +
                        "\n");
    // The one line feed left is the one that ends the record.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
}

// Logs exactly the buffer's size, then somewhat more, then several times as much. At 262144 bytes
// nothing is lost; at 300000 the oldest 37856 bytes are gone.
TEST(LogSinkBuffer, KeepsTheLast262144BytesUntilTheFileOpens) {
  for (const std::size_t logged : {std::size_t{262144}, std::size_t{300000}, std::size_t{1000000}}) {
    teska_testing::TempDir dir;
    LogSink sink;
    const LogWriter writer(sink);
    std::string all;
    for (std::size_t i = 0; all.size() < logged; ++i) {
      // The number of x's runs from 0 to 96, so lines differ in length and the buffer's edge is
      // not tied to a multiple of one line length.
      std::string line = "line " + std::to_string(i) + " " + std::string(i % 97, 'x') + "\n";
      // Shortens the last line so that the total is exactly the size wanted. That line may
      // therefore lack its line feed, and the text written after the file opens follows it
      // directly.
      line.resize(std::min(line.size(), logged - all.size()));
      ASSERT_TRUE(writer.write_line(line));
      all += line;
    }
    // The buffer is cut by bytes, not by lines, so the kept text may begin in the middle of a
    // line. The min keeps the subtraction from wrapping if less than a buffer's worth was logged.
    const std::string expected = all.substr(all.size() - std::min(all.size(), kiv_desktop::kLogBufferBytes));
    EXPECT_EQ(sink.buffered(), expected);

    // Opening the file moves the buffered bytes into it ahead of anything new, and the buffer is
    // empty from then on.
    kiv_desktop::open_log_file(sink, dir / "logs");
    ASSERT_TRUE(sink.file());
    ASSERT_TRUE(writer.write_line("after\n"));
    EXPECT_EQ(read_file(*sink.file()), expected + "after\n") << logged;
    EXPECT_EQ(sink.buffered(), "");
  }
}

// The name is the time of opening in milliseconds, padded with zeros to twenty digits. With equal
// lengths, sorting by name is sorting by time, which the pruning test below builds on.
TEST(LogFiles, AreNamedByTheMillisecondInTwentyDigitsInAFolderMadeForThem) {
  teska_testing::TempDir dir;
  LogSink sink;
  ASSERT_EQ(*sink.write("before\n"), 7u);
  // Rounds down to whole milliseconds, the unit of the file name, so the bounds below hold even
  // when the file is opened within the same millisecond.
  const auto to_ms = [](auto t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  const std::uint64_t before = to_ms(std::chrono::system_clock::now());
  // Neither "Library" nor "logs" exists yet, so the call has to create both levels.
  kiv_desktop::open_log_file(sink, dir / "Library" / "logs");
  const std::uint64_t after = to_ms(std::chrono::system_clock::now());
  ASSERT_TRUE(sink.file());
  const std::string name = sink.file()->filename().string();
  // Twenty digits and ".log" make 24 characters. These checks stop the test before stoull could
  // throw on a name that is not a number.
  ASSERT_EQ(name.size(), 24u) << name;
  ASSERT_TRUE(name.ends_with(".log")) << name;
  ASSERT_TRUE(std::all_of(name.begin(), name.begin() + 20, [](char c) { return c >= '0' && c <= '9'; }))
      << name;
  const std::uint64_t ms = std::stoull(name.substr(0, 20));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  // 1772388245123 has 13 digits, so seven zeros go in front. Twenty digits are enough for the
  // largest 64-bit value.
  EXPECT_EQ(kiv_desktop::log_file_name(1772388245123), "00000001772388245123.log");
  EXPECT_EQ(read_file(*sink.file()), "before\n");
}

// At most twenty log files remain, the new one included, and the first by name goes first. The
// run's own file is exempt, even when its name sorts before the others.
TEST(LogFiles, ArePrunedToTwentyKeepingTheRunsOwnFile) {
  struct Case {
    std::string what;
    std::vector<std::string> present;
    std::vector<std::string> deleted;
  };
  std::vector<std::string> twenty_old;
  // These times lie far in the past, so the files sort before the one the run creates.
  for (int i = 0; i < 20; ++i) twenty_old.push_back(kiv_desktop::log_file_name(1000000000000 + i));
  std::vector<std::string> twenty_future;
  for (int i = 0; i < 20; ++i)
    twenty_future.push_back(kiv_desktop::log_file_name(18446744073709551000ULL + i));
  std::vector<std::string> nineteen_with_others(twenty_old.begin(), twenty_old.begin() + 19);
  // Makes 22 files, of which twenty count: the nineteen and notes.log. With the run's own file
  // that is 21, so one is deleted. If UPPER.LOG and readme.txt counted as well, three would go.
  nineteen_with_others.insert(nineteen_with_others.end(), {"notes.log", "UPPER.LOG", "readme.txt"});

  const std::vector<Case> cases = {
      {"twenty older files", twenty_old, {twenty_old[0]}},
      {"twenty files named in the future", twenty_future, {twenty_future[0]}},
      {"notes.log takes a place and sorts last", nineteen_with_others, {twenty_old[0]}},
      {"nineteen files", std::vector<std::string>(twenty_old.begin(), twenty_old.begin() + 19), {}},
  };
  for (const auto& c : cases) {
    teska_testing::TempDir dir;
    const fs::path logs = dir / "logs";
    // A folder whose name ends in .log. It must be neither counted nor deleted; counted, it would
    // cost the first case a second file.
    fs::create_directories(logs / "folder.log");
    for (const auto& n : c.present) touch(logs / n);
    LogSink sink;
    kiv_desktop::open_log_file(sink, logs);
    ASSERT_TRUE(sink.file()) << c.what;

    // What should be left: the files put there, less the deleted ones, plus the run's own file and
    // the folder.
    std::set<std::string> expected(c.present.begin(), c.present.end());
    for (const auto& d : c.deleted) expected.erase(d);
    expected.insert(sink.file()->filename().string());
    expected.insert("folder.log");
    EXPECT_EQ(names_in(logs), expected) << c.what;
  }
}

TEST(LogFiles, ASecondFileOfTheRunTakesOverFromTheFirst) {
  teska_testing::TempDir dir;
  LogSink sink;
  const LogWriter writer(sink);
  kiv_desktop::open_log_file(sink, dir / "a");
  ASSERT_TRUE(writer.write_line("one\n"));
  // Copied before the second open, because afterwards file() names the new file.
  const fs::path first = *sink.file();
  kiv_desktop::open_log_file(sink, dir / "b");
  ASSERT_TRUE(writer.write_line("two\n"));
  // The sink is still open when the files are read, so a line has to reach its file by the time
  // write_line returns. Lines already in the first file are not carried over to the second.
  EXPECT_EQ(read_file(first), "one\n");
  EXPECT_EQ(read_file(*sink.file()), "two\n");
  // A folder that cannot be made leaves the lines where they went, and says why.
  touch(dir / "file");
  auto refused = kiv_desktop::open_log_file(sink, dir / "file" / "logs");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "could not open " + (dir / "file" / "logs").string() + ": Not a directory (os error 20)");
  // After the refusal the sink still has its earlier file, and the third line lands behind the
  // second.
  ASSERT_TRUE(writer.write_line("three\n"));
  EXPECT_EQ(read_file(*sink.file()), "two\nthree\n");
}

// Lines are written whole or not at all, and the first one that does not fit closes the file for
// the rest of the run.
TEST(LogFiles, StopGrowingAtTheLimitWithALastLineSayingSo) {
  teska_testing::TempDir dir;
  LogSink sink(1000);
  const LogWriter writer(sink);
  const std::string before(400, 'b');  // buffered before the file opens: it counts too
  ASSERT_TRUE(writer.write_line(before + "\n"));
  ASSERT_TRUE(kiv_desktop::open_log_file(sink, dir / "logs").has_value());
  std::string expected = before + "\n";
  for (int i = 0; i < 20; ++i) {
    const std::string line = "line " + std::to_string(i) + std::string(44, '.') + "\n";  // 50 bytes or so
    ASSERT_TRUE(writer.write_line(line)) << "a line past the limit is taken and dropped, never an error";
    if (expected.size() + line.size() <= 1000) expected += line;
  }
  // These 23 bytes would still fit, 963 + 23 being 986, but a file once declared full takes
  // nothing more, and the write still reports success.
  ASSERT_TRUE(sink.write("and a write of its own\n").has_value());
  const auto text = read_file(*sink.file());
  ASSERT_TRUE(text.starts_with(expected)) << text;
  const auto last = lines_of(text.substr(expected.size()));
  // The notice appears once, however many lines are dropped after it. It is written although it
  // takes the file past the limit itself.
  ASSERT_EQ(last.size(), 1u) << text;
  EXPECT_EQ(last[0].substr(27),
            "  WARN kiv_desktop::logging: the log file is full; nothing more is written to it in this run "
            "limit_bytes=1000");
}

// Drives the subscriber with a clock of its own, so 150 seconds pass at once. A warning counts as
// repeated when its message and its field values are the same.
TEST(LogSubscriberRepeats, AWarningRepeatedEverySecondIsWrittenOnceAMinuteWithItsCount) {
  LogSink sink;
  auto now = std::chrono::steady_clock::time_point{};
  // The clock function reads `now` by reference, so assigning to `now` in the loop moves the
  // subscriber's time.
  kiv_desktop::LogSubscriber subscriber(LogFilter::default_filter(), LogWriter(sink), [&] { return now; });
  const auto emit = [&](log::Level level, std::string_view message, std::string_view error) {
    const log::Field fields[] = {{"error", error}};
    subscriber.on_event(log::Record{level, "kiv_desktop::recovery", message, fields});
  };
  const std::string_view unwritable = "the session snapshot could not be written";
  // The warning of second 0 is written and those of seconds 1 to 59 are counted. Second 60 writes
  // one with passed_over=59, and second 120 does the same for seconds 61 to 119. Seconds 121 to
  // 149 leave no line, since the next minute is never reached.
  for (int second = 0; second < 150; ++second) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(second);
    emit(log::Level::Warn, unwritable, "No space left on device (os error 28)");
    if (second == 30) emit(log::Level::Warn, unwritable, "Read-only file system (os error 30)");  // another reason
    if (second < 3) emit(log::Level::Info, "session restored", "");  // never counted
  }
  std::vector<std::string> written;
  // Cuts off the times, which come from the real clock and not from `now`.
  for (const auto& line : lines_of(sink.buffered())) written.push_back(line.substr(27));
  const std::string full = "  WARN kiv_desktop::recovery: the session snapshot could not be written error=";
  EXPECT_EQ(written, (std::vector<std::string>{
                         full + "\"No space left on device (os error 28)\"",
                         "  INFO kiv_desktop::recovery: session restored error=\"\"",
                         "  INFO kiv_desktop::recovery: session restored error=\"\"",
                         "  INFO kiv_desktop::recovery: session restored error=\"\"",
                         full + "\"Read-only file system (os error 30)\"",
                         full + "\"No space left on device (os error 28)\" passed_over=59",
                         full + "\"No space left on device (os error 28)\" passed_over=59",
                     }));
}

// Eight threads log while one of them opens the file. Each line must arrive whole, whether it went
// through the buffer or straight to the file.
TEST(LogSubscriberLines, StayWholeWhenManyThreadsLogAcrossTheSwitchToTheFile) {
  teska_testing::TempDir dir;
  LogSink sink;
  auto subscriber =
      std::make_shared<kiv_desktop::LogSubscriber>(LogFilter::default_filter(), LogWriter(sink));
  constexpr int kThreads = 8;
  // Few and short enough that all lines logged before the switch fit the buffer.
  constexpr int kLines = 300;
  {
    // A jthread joins when it is destroyed, so the closing brace of this block waits for all lines
    // to be written before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is copied because the loop variable changes while the threads run; the rest is shared
      // by reference and outlives them.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          const std::vector<log::Field> fields = {
              {"thread", t}, {"line", i}, {"text", std::string(10 + i % 20, 'x')}};
          subscriber->on_event(log::Record{log::Level::Info, "kiv_desktop::test", "line", fields});
          if (t == 0 && i == kLines / 2) kiv_desktop::open_log_file(sink, dir / "logs");
        }
      });
    }
  }
  ASSERT_TRUE(sink.file());
  const std::string text = read_file(*sink.file());
  ASSERT_TRUE(text.ends_with("\n"));
  // Holds each pair of thread and line number found, so a lost line leaves it short of the 2400
  // checked at the end.
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines_of(text)) {
    ASSERT_GT(line.size(), 27u) << line;
    ASSERT_TRUE(is_timestamp(line.substr(0, 27))) << line;
    const std::size_t t_at = line.find("thread=");
    // The leading space and the "=" keep this from matching the message, which is itself the word
    // "line". The offsets 7 and 6 below are the lengths of "thread=" and " line=", and stoi stops
    // at the first character that is no digit.
    const std::size_t i_at = line.find(" line=");
    ASSERT_NE(t_at, std::string::npos) << line;
    ASSERT_NE(i_at, std::string::npos) << line;
    const int t = std::stoi(line.substr(t_at + 7));
    const int i = std::stoi(line.substr(i_at + 6));
    // Rebuilds the line from its two numbers, text length included, so pieces of two lines run
    // together cannot match.
    const std::string whole = "  INFO kiv_desktop::test: line thread=" + std::to_string(t) +
                              " line=" + std::to_string(i) + " text=\"" + std::string(10 + i % 20, 'x') +
                              "\"";
    EXPECT_EQ(line.substr(27), whole);
    seen.insert({t, i});
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(LogInstall, FiltersFromTheVariableWritesToTheBufferAndRefusesASecondInstall) {
  // With the variable unset the default filter applies: debug records from kiv_desktop are
  // written, those from kiv_core are not.
  ScopedFilterVariable unset(nullptr);
  log::uninstall();
  auto sink = kiv_desktop::install_logging();
  ASSERT_TRUE(sink) << sink.error();
  log::debug("kiv_desktop::recovery", "restoring", {{"song", "a\nb"}});
  log::debug("kiv_core::engine", "hidden");
  log::info("kiv_core::engine", "dispatching", {{"command", "Play"}});
  auto again = kiv_desktop::install_logging();
  // Comes before the checks, so that a failing ASSERT cannot leave the subscriber installed for
  // the tests that follow. The sink stays readable afterwards.
  log::uninstall();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Unable to install global subscriber");

  const auto lines = lines_of(sink->buffered());
  ASSERT_EQ(lines.size(), 2u) << sink->buffered();
  EXPECT_TRUE(is_timestamp(lines[0].substr(0, 27)));
  EXPECT_EQ(lines[0].substr(27), " DEBUG kiv_desktop::recovery: restoring song=\"a\\nb\"");
  EXPECT_EQ(lines[1].substr(27), "  INFO kiv_core::engine: dispatching command=\"Play\"");
}

// Messages logged through GLib become ordinary records. The domain turns into a target in lower
// case with "::" for the hyphen, as GLib-GObject becomes glib::gobject, and a missing domain
// becomes glib.
TEST(LogInstall, TakesWhatGlibLogsUnderTheSameFilterAndLineFormat) {
  ScopedFilterVariable filter("info,kiv_desktop=debug,gtk=debug");
  log::uninstall();
  auto sink = kiv_desktop::install_logging();
  ASSERT_TRUE(sink) << sink.error();
  struct Case {
    const char* domain;
    GLogLevelFlags level;
    const char* message;
    const char* line;  // after the time; null: not written
  };
  // A GLib critical is written as ERROR, and both message and info as INFO. The two debug rows
  // differ only through the filter: gtk has a directive of its own, while gdk falls under the bare
  // info.
  const Case cases[] = {
      {"Gtk", G_LOG_LEVEL_WARNING, "a widget went away", "  WARN gtk: a widget went away"},
      {"GLib-GObject", G_LOG_LEVEL_CRITICAL, "instance is not an object",
       " ERROR glib::gobject: instance is not an object"},
      {"WebKit", G_LOG_LEVEL_MESSAGE, "web process started", "  INFO webkit: web process started"},
      {"GLib-GIO", G_LOG_LEVEL_INFO, "settings backend chosen", "  INFO glib::gio: settings backend chosen"},
      {"Gtk", G_LOG_LEVEL_DEBUG, "kept by its own directive", " DEBUG gtk: kept by its own directive"},
      {"Gdk", G_LOG_LEVEL_DEBUG, "below the filter", nullptr},
      {nullptr, G_LOG_LEVEL_WARNING, "from no domain", "  WARN glib: from no domain"},
      {"WebKit", G_LOG_LEVEL_WARNING, "one\nforged line", "  WARN webkit: one\\nforged line"},
  };
  // The text is passed as an argument to "%s", so a percent sign in it would not be read as a
  // format.
  for (const auto& c : cases) g_log(c.domain, c.level, "%s", c.message);
  log::uninstall();

  // Keeps the order of the cases, so the comparison below also checks that lines come out in the
  // order they were logged.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (c.line) expected.emplace_back(c.line);
  }
  const auto lines = lines_of(sink->buffered());
  ASSERT_EQ(lines.size(), expected.size()) << sink->buffered();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(is_timestamp(lines[i].substr(0, 27))) << lines[i];
    EXPECT_EQ(lines[i].substr(27), expected[i]);
  }
}

namespace {

// Records each message and then logs through GLib itself, as a subscriber that reaches GTK might.
// (A plain g_log from inside GLib's writer is a fatal recursion by GLib's own rule.)
class GlibLoggingSubscriber final : public log::Subscriber {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void on_event(const log::Record& record) override {
    // Makes a string of its own, since the messages are read after the records are gone.
    messages.emplace_back(record.message);
    // Each record it receives causes another GLib record. If that one were forwarded back here,
    // the two would call each other without end.
    g_log_structured("Gtk", G_LOG_LEVEL_WARNING, "MESSAGE", "logged while forwarding %s", "a record");
  }
  std::vector<std::string> messages;
};

}  // namespace

TEST(LogInstall, AGlibRecordLoggedWhileForwardingOneGoesToStandardErrorInsteadOfComingBack) {
  log::uninstall();
  kiv_desktop::forward_platform_log_records();
  kiv_desktop::forward_platform_log_records();  // a second call is harmless
  // The test keeps its own share of the subscriber, so the messages can still be read after
  // uninstall.
  auto subscriber = std::make_shared<GlibLoggingSubscriber>();
  ASSERT_TRUE(log::install(subscriber));
  testing::internal::CaptureStderr();
  g_log("WebKit", G_LOG_LEVEL_WARNING, "outer");
  // The second message shows that forwarding resumes once the first is done: the block on nested
  // records ends with the record that caused it.
  g_log("WebKit", G_LOG_LEVEL_WARNING, "second");
  const std::string err = testing::internal::GetCapturedStderr();
  log::uninstall();
  // Two messages and no more: the nested records reached standard error, not the subscriber.
  EXPECT_EQ(subscriber->messages, (std::vector<std::string>{"outer", "second"}));
  EXPECT_NE(err.find("logged while forwarding"), std::string::npos) << err;
}
