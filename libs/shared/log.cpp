#include "shared/log.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>

namespace kiv_shared::log {
namespace {

// The subscriber is read on every event from any thread and replaced only at start-up and in
// tests, so a mutex-guarded shared_ptr copy is cheap enough and keeps the subscriber alive while
// an event is being written.
std::mutex g_mutex;
std::shared_ptr<Subscriber> g_subscriber;

std::string format_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  if (ec != std::errc{}) return "?";
  return std::string(buf.data(), end);
}

}  // namespace

Field::Field(std::string_view n, double v) : name(n), value(format_double(v)), kind(Kind::Bare) {}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool install(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(g_mutex);
  if (g_subscriber) return false;
  g_subscriber = std::move(subscriber);
  return true;
}

void uninstall() {
  std::lock_guard lock(g_mutex);
  g_subscriber.reset();
}

std::shared_ptr<Subscriber> current() {
  std::lock_guard lock(g_mutex);
  return g_subscriber;
}

bool enabled(Level level, std::string_view target) {
  auto sub = current();
  return sub && sub->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto sub = current();
  if (!sub || !sub->enabled(level, target)) return;
  try {
    sub->on_event(Record{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
  } catch (...) {
    // Logging never ends the program.
  }
}

}  // namespace kiv_shared::log
