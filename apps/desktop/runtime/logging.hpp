// The program's one log subscriber: which events are written (the filter), how each becomes one
// line, and where the lines go: into memory until the library is open, then into this run's log
// file in the library's logs folder, of which the 20 newest are kept; a run whose library cannot
// be opened writes its file beside the library instead, so that the reason is never lost. Nothing
// goes to a console.
//
// A log never fills the disk: one run's file stops at 50 MiB with a last line saying so, and a
// warning that repeats (a file that cannot be written, every second) is written once and then
// counted, at most once a minute.
//
// Any thread may log. Each line is formatted on the logging thread, then written whole under the
// sink's lock, so lines never interleave and the switch from memory to file never splits one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "shared/log.hpp"

namespace kiv_desktop {

// What the sink keeps in memory before the log file opens: the last 256 KiB.
inline constexpr std::size_t kLogBufferBytes = 262144;
// How many log files the logs folder keeps, this run's included.
inline constexpr std::size_t kLogFilesKept = 20;
// The most one run writes into its log file; then one last line says so and the rest is dropped.
inline constexpr std::uint64_t kLogFileLimit = std::uint64_t{50} << 20;
// A warning or error identical to one written less than this long ago is counted, not written.
inline constexpr std::chrono::seconds kLogRepeatWindow{60};
// The filter when SPDLOG_LEVEL is unset or invalid.
inline constexpr std::string_view kDefaultLogFilter = "info,kiv_desktop=debug";

// The log destination: a shared handle on one lock that guards either the in-memory text or this
// run's open log file. Copies share the destination. Any thread.
class LogSink {
 public:
  // `file_limit`: the bytes one log file takes before its last line (tests choose a small one).
  explicit LogSink(std::uint64_t file_limit = kLogFileLimit);

  // One write of the operating system to the file (answering what it took), or all of `bytes`
  // appended to the buffer.
  std::expected<std::size_t, std::error_code> write(std::string_view bytes) const;
  // All of `bytes`, repeating the file's writes as needed, under one hold of the lock.
  std::expected<void, std::error_code> write_all(std::string_view bytes) const;

  // The text kept in memory (empty once the log file is open).
  std::string buffered() const;
  // This run's log file, once one is open.
  std::optional<std::filesystem::path> file() const;

 private:
  friend std::expected<std::filesystem::path, std::string> open_log_file(const LogSink& sink,
                                                                         const std::filesystem::path& logs_folder);
  struct State;
  std::shared_ptr<State> state_;
};

// The writer the line formatter delivers finished lines through; holds a handle on the sink.
class LogWriter {
 public:
  explicit LogWriter(LogSink sink) : sink_(std::move(sink)) {}
  // As LogSink::write.
  std::expected<std::size_t, std::error_code> write(std::string_view bytes) const {
    return sink_.write(bytes);
  }
  // A whole line, never split by another thread's line.
  std::expected<void, std::error_code> write_line(std::string_view line) const {
    return sink_.write_all(line);
  }

 private:
  LogSink sink_;
};

// Which events are written, from comma-separated directives: a level ("info") for every target,
// or "target=level" for a target and the modules beneath it ("kiv_desktop" covers
// "kiv_desktop::recovery", not "kiv_desktopx"); a bare target means every level of it. Levels are
// trace, debug, info, warn, error and off, in any case. The most specific matching directive
// decides; an event no directive matches is not written.
class LogFilter {
 public:
  // None when any directive is invalid, or when there is none.
  static std::optional<LogFilter> parse(std::string_view directives);
  // "info,kiv_desktop=debug".
  static LogFilter default_filter();
  // SPDLOG_LEVEL when it is set, is valid UTF-8 and parses; otherwise the default.
  static LogFilter from_environment();

  bool enabled(kiv_shared::log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int level;           // the lowest level written; above Error: nothing
  };
  std::vector<Directive> directives_;
};

// One event as its line: the UTC time with microseconds, the level right-aligned in five
// characters, the target and ":", the message, then each field as name=value (text quoted), and a
// line feed. Line breaks and other control characters anywhere are escaped, so no value can forge
// a second line.
std::string format_log_line(const kiv_shared::log::Record& record, std::chrono::system_clock::time_point at);

// The process-wide subscriber: filter, format, write. A warning or error with the same target,
// message and fields as one written less than a minute before is only counted; the next one
// written after the minute carries the count in the field `passed_over`.
class LogSubscriber final : public kiv_shared::log::Subscriber {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `clock`: none for the steady clock (tests step one by hand).
  LogSubscriber(LogFilter filter, LogWriter writer, Clock clock = {});
  bool enabled(kiv_shared::log::Level level, std::string_view target) const override;
  void on_event(const kiv_shared::log::Record& record) override;

 private:
  struct Repeat {
    std::chrono::steady_clock::time_point written;
    std::uint64_t passed_over = 0;
  };
  void write(const kiv_shared::log::Record& record);

  LogFilter filter_;
  LogWriter writer_;
  Clock clock_;
  std::mutex repeats_mutex_;
  std::unordered_map<std::string, Repeat> repeats_;
};

// Installs the subscriber with the filter from SPDLOG_LEVEL and answers the sink, still holding
// its empty buffer, and forwards the platform libraries' records to it (below). Fails with
// "Unable to install global subscriber" when a subscriber is already installed.
std::expected<LogSink, std::string> install_logging();

// Sends what GLib, GTK and WebKit log through g_log to the installed subscriber, so their records
// meet the same filter, line format and file as the program's own. The target is the GLib log
// domain in lower case with each "-" read as "::" ("GLib-GObject" becomes "glib::gobject", "Gtk"
// becomes "gtk"; no domain is "glib"); the level is ERROR for errors and criticals, WARN for
// warnings, INFO for messages and infos, DEBUG for debug records. Only the message is kept, no
// source file or line. A record that GLib logs while this thread forwards one (a subscriber that
// reaches g_log_structured) goes to GLib's fallback on the standard error stream, so forwarding
// never recurses. GLib takes one writer per process: the first call installs it, later calls do
// nothing.
void forward_platform_log_records();

// "{20-digit Unix milliseconds}.log".
std::string log_file_name(std::uint64_t unix_millis);

// Opens this run's log file in `logs_folder` (created with its parents), named by the current
// time, moves the buffered text into it and sends every later line there; then deletes the oldest
// ".log" files so that 20 remain, never the file just opened. Answers the file, or why it could not
// be opened ("could not open {path}: {reason}"); on a failure the lines keep going where they went,
// and the caller says so in the log.
std::expected<std::filesystem::path, std::string> open_log_file(const LogSink& sink,
                                                                const std::filesystem::path& logs_folder);

}  // namespace kiv_desktop
