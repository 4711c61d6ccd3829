#include "desktop/runtime/logging.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "shared/escape.hpp"

namespace kiv_desktop {

namespace log = kiv_shared::log;

// ---------------------------------------------------------------------------------------------
// The sink

struct LogSink::State {
  explicit State(std::uint64_t limit) : file_limit(limit) {}

  mutable std::mutex mutex;
  // The buffered text may grow to twice the limit before it is cut back, so that a run that logs
  // much before the library opens does not move 256 KiB for every line; readers see only the last
  // kLogBufferBytes.
  std::string buffer;
  int fd = -1;
  std::filesystem::path path;
  // What this run's file has taken, and whether its last line has been written.
  const std::uint64_t file_limit;
  std::uint64_t file_bytes = 0;
  bool file_full = false;

  std::string_view kept() const {
    std::string_view b = buffer;
    return b.size() > kLogBufferBytes ? b.substr(b.size() - kLogBufferBytes) : b;
  }
  void append(std::string_view bytes) {
    buffer.append(bytes);
    if (buffer.size() > 2 * kLogBufferBytes) buffer.erase(0, buffer.size() - kLogBufferBytes);
  }
  // One write of the operating system, retried only when a signal interrupted it.
  std::expected<std::size_t, std::error_code> write_once(std::string_view bytes) const {
    for (;;) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  std::expected<void, std::error_code> write_whole(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = write_once(bytes);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
      file_bytes += *n;
      bytes.remove_prefix(*n);
    }
    return {};
  }
  // Whether `bytes` may still go into the file. The first time they may not, the file gets its
  // last line instead; from then on every line is dropped (and counted as taken, so that no
  // writer tries again).
  bool admits(std::string_view bytes) {
    if (file_full) return false;
    if (file_bytes + bytes.size() <= file_limit) return true;
    file_full = true;
    const kiv_shared::log::Field fields[] = {{"limit_bytes", file_limit}};
    const kiv_shared::log::Record last{kiv_shared::log::Level::Warn, "kiv_desktop::logging",
                                       "the log file is full; nothing more is written to it in this run", fields};
    (void)write_whole(format_log_line(last, std::chrono::system_clock::now()));
    return false;
  }
};

LogSink::LogSink(std::uint64_t file_limit) : state_(std::make_shared<State>(file_limit)) {}

std::expected<std::size_t, std::error_code> LogSink::write(std::string_view bytes) const {
  std::lock_guard lock(state_->mutex);
  if (state_->fd >= 0) {
    if (!state_->admits(bytes)) return bytes.size();
    auto n = state_->write_once(bytes);
    if (n) state_->file_bytes += *n;
    return n;
  }
  state_->append(bytes);
  return bytes.size();
}

std::expected<void, std::error_code> LogSink::write_all(std::string_view bytes) const {
  std::lock_guard lock(state_->mutex);
  if (state_->fd >= 0) {
    if (!state_->admits(bytes)) return {};
    return state_->write_whole(bytes);
  }
  state_->append(bytes);
  return {};
}

std::string LogSink::buffered() const {
  std::lock_guard lock(state_->mutex);
  return std::string(state_->kept());
}

std::optional<std::filesystem::path> LogSink::file() const {
  std::lock_guard lock(state_->mutex);
  if (state_->fd < 0) return std::nullopt;
  return state_->path;
}

// ---------------------------------------------------------------------------------------------
// The filter

namespace {

constexpr int kOff = 5;

int level_rank(log::Level level) {
  return static_cast<int>(level);
}

std::optional<int> parse_level(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return level_rank(log::Level::Trace);
  if (lower == "debug") return level_rank(log::Level::Debug);
  if (lower == "info") return level_rank(log::Level::Info);
  if (lower == "warn") return level_rank(log::Level::Warn);
  if (lower == "error") return level_rank(log::Level::Error);
  if (lower == "off") return kOff;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "kiv_desktop" covers "kiv_desktop" and "kiv_desktop::recovery", not "kiv_desktopx".
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter f;
  while (!directives.empty()) {
    const std::size_t comma = directives.find(',');
    const std::string_view part = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        f.directives_.push_back(Directive{"", *level});
      } else if (valid_target(part)) {
        f.directives_.push_back(Directive{std::string(part), level_rank(log::Level::Trace)});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = trim(part.substr(0, eq));
    const auto level = parse_level(trim(part.substr(eq + 1)));
    if (!valid_target(target) || !level) return std::nullopt;
    f.directives_.push_back(Directive{std::string(target), *level});
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

LogFilter LogFilter::default_filter() {
  return *parse(kDefaultLogFilter);
}

LogFilter LogFilter::from_environment() {
  const char* value = std::getenv("SPDLOG_LEVEL");
  if (value == nullptr || !valid_utf8(value)) return default_filter();
  if (auto f = parse(value)) return *f;
  return default_filter();
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The longest matching target decides; among equals, the later directive.
    if (covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  return best != nullptr && best->level < kOff && level_rank(level) >= best->level;
}

// ---------------------------------------------------------------------------------------------
// The line

namespace {

// Escapes what could break the line or mislead its reader: every control character (C0, DEL,
// C1) and the Unicode line and paragraph separators; in quoted values also the quote and the
// backslash.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
  kiv_shared::append_escaped(out, s, {.quotes = quoted, .line_separators = true});
}

std::string_view padded_level(log::Level level) {
  switch (level) {
    case log::Level::Trace:
      return "TRACE";
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Info:
      return " INFO";
    case log::Level::Warn:
      return " WARN";
    case log::Level::Error:
      return "ERROR";
  }
  return " INFO";
}

}  // namespace

std::string format_log_line(const log::Record& record, std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(at);
  const auto day = floor<days>(micros);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> time{micros - day};
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%06ldZ ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<long>(time.subseconds().count()));

  std::string line;
  line.reserve(128);
  line += stamp;
  line += padded_level(record.level);
  line.push_back(' ');
  append_escaped(line, record.target, false);
  line += ": ";
  append_escaped(line, record.message, false);
  for (const auto& f : record.fields) {
    line.push_back(' ');
    append_escaped(line, f.name, false);
    line.push_back('=');
    if (f.kind == log::Field::Kind::Text) {
      line.push_back('"');
      append_escaped(line, f.value, true);
      line.push_back('"');
    } else {
      append_escaped(line, f.value, false);
    }
  }
  line.push_back('\n');
  return line;
}

LogSubscriber::LogSubscriber(LogFilter filter, LogWriter writer, Clock clock)
    : filter_(std::move(filter)), writer_(std::move(writer)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool LogSubscriber::enabled(log::Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

void LogSubscriber::on_event(const log::Record& record) {
  if (record.level < log::Level::Warn) return write(record);
  // What makes two warnings the same: where, what, and every field's value.
  std::string key(record.target);
  key.push_back('\x1f');
  key += record.message;
  for (const auto& f : record.fields) {
    key.push_back('\x1f');
    key += f.name;
    key.push_back('=');
    key += f.value;
  }
  const auto now = clock_();
  std::uint64_t passed_over = 0;
  {
    std::lock_guard lock(repeats_mutex_);
    auto [at, fresh] = repeats_.try_emplace(std::move(key));
    if (!fresh) {
      if (now - at->second.written < kLogRepeatWindow) {
        ++at->second.passed_over;
        return;
      }
      passed_over = at->second.passed_over;
    }
    at->second = Repeat{now, 0};
    // Bounded: warnings that stopped a while ago are forgotten.
    if (repeats_.size() > 1024) {
      std::erase_if(repeats_, [&](const auto& r) { return now - r.second.written >= kLogRepeatWindow; });
    }
  }
  if (passed_over == 0) return write(record);
  std::vector<log::Field> fields(record.fields.begin(), record.fields.end());
  fields.emplace_back("passed_over", passed_over);
  write(log::Record{record.level, record.target, record.message, fields});
}

void LogSubscriber::write(const log::Record& record) {
  const std::string line = format_log_line(record, std::chrono::system_clock::now());
  if (auto r = writer_.write_line(line); !r) {
    // The line is lost; the next one is tried again. Nobody sees standard error in normal use, but
    // a developer running the program does.
    std::fprintf(stderr, "could not write a log line: %s\n", r.error().message().c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// The platform libraries' records

namespace {

std::string glib_target(std::string_view domain) {
  if (domain.empty()) return "glib";
  std::string target;
  target.reserve(domain.size() + 4);
  for (const char c : domain) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '-') {
      target += "::";
    } else if (std::isalnum(u)) {
      target.push_back(static_cast<char>(std::tolower(u)));
    } else {
      target.push_back('_');
    }
  }
  return target;
}

log::Level glib_level(GLogLevelFlags flags) {
  // The most severe level bit decides; the fatal and recursion flags say nothing about it.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

std::string_view glib_field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

// GLib calls this for every record of g_log and g_log_structured, on the logging thread. GLib
// itself never re-enters a thread's writer: a record logged from inside it goes to GLib's own
// fallback on the standard error stream. Nothing here calls into GLib, and the subscriber's locks
// are taken after GLib has let go of its own, so the writer waits on nothing but the sink.
GLogWriterOutput forward_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "MESSAGE") {
      message = glib_field_text(fields[i]);
    } else if (key == "GLIB_DOMAIN") {
      domain = glib_field_text(fields[i]);
    }
  }
  const log::Level level = glib_level(flags);
  const std::string target = glib_target(domain);
  log::emit(level, target, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void forward_platform_log_records() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(forward_glib_record, nullptr, nullptr); });
}

// ---------------------------------------------------------------------------------------------
// Installing and the log files

std::expected<LogSink, std::string> install_logging() {
  LogSink sink;
  auto subscriber = std::make_shared<LogSubscriber>(LogFilter::from_environment(), LogWriter(sink));
  if (!log::install(std::move(subscriber)))
    return std::unexpected(std::string("Unable to install global subscriber"));
  forward_platform_log_records();
  return sink;
}

std::string log_file_name(std::uint64_t unix_millis) {
  char name[32];
  std::snprintf(name, sizeof name, "%020llu.log", static_cast<unsigned long long>(unix_millis));
  return name;
}

namespace {

// Deletes the oldest ".log" files (regular files whose extension is exactly "log", sorted by name)
// so that `keep_name` and the newest others make kLogFilesKept. The run's own file is never a
// candidate: a clock set back, or files named in the future, must not delete the file being
// written.
void prune_log_files(const std::filesystem::path& folder, const std::filesystem::path& own) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> others;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    if (p.extension() != ".log" || p.filename() == own.filename()) continue;
    std::error_code type_ec;
    if (!fs::is_regular_file(it->symlink_status(type_ec)) || type_ec) continue;
    others.push_back(p);
  }
  if (others.size() + 1 <= kLogFilesKept) return;
  std::sort(others.begin(), others.end());
  const std::size_t remove = others.size() + 1 - kLogFilesKept;
  for (std::size_t i = 0; i < remove; ++i) {
    std::error_code rm_ec;
    fs::remove(others[i], rm_ec);
  }
}

}  // namespace

std::expected<std::filesystem::path, std::string> open_log_file(const LogSink& sink,
                                                                const std::filesystem::path& logs_folder) {
  const auto failed = [](const std::filesystem::path& p, int error_number) {
    return std::unexpected("could not open " + p.string() + ": " + std::strerror(error_number) + " (os error " +
                           std::to_string(error_number) + ")");
  };
  std::error_code ec;
  std::filesystem::create_directories(logs_folder, ec);
  if (ec) return failed(logs_folder, ec.value());
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::filesystem::path path =
      logs_folder / log_file_name(now < 0 ? 0 : static_cast<std::uint64_t>(now));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return failed(path, errno);

  LogSink::State& state = *sink.state_;
  std::lock_guard lock(state.mutex);
  const int previous = state.fd;
  const auto previous_bytes = state.file_bytes;
  const bool previous_full = state.file_full;
  state.fd = fd;
  state.file_bytes = 0;
  state.file_full = false;
  if (previous < 0) {
    auto written = state.write_whole(state.kept());
    if (!written) {
      ::close(fd);
      state.fd = previous;
      state.file_bytes = previous_bytes;
      state.file_full = previous_full;
      return failed(path, written.error().value());
    }
    std::string().swap(state.buffer);
  } else {
    ::close(previous);
  }
  state.path = path;
  prune_log_files(logs_folder, path);
  return path;
}

}  // namespace kiv_desktop
