// The logging facade every library logs through.
//
// An event has a level, a target (the module path, such as "kiv_playback::service"), a fixed
// lower-case message and named fields. The facade only hands the event to the one process-wide
// subscriber; the desktop program installs the subscriber that filters, formats and files the
// lines, and tests install a capturing one. With no subscriber installed, events are dropped.
//
// Never log from a render callback: formatting allocates.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace kiv_shared::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// One named value of an event. Text is written quoted with escapes; numbers, booleans and display
// forms (errors, versions) are written bare.
struct Field {
  enum class Kind : std::uint8_t { Text, Bare };

  std::string_view name;
  std::string value;
  Kind kind = Kind::Text;

  Field(std::string_view n, std::string_view v) : name(n), value(v), kind(Kind::Text) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v), kind(Kind::Text) {}
  Field(std::string_view n, const char* v) : name(n), value(v ? v : ""), kind(Kind::Text) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false"), kind(Kind::Bare) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string_view n, T v) : name(n), value(std::to_string(v)), kind(Kind::Bare) {}
  Field(std::string_view n, double v);
  Field(std::string_view n, float v) : Field(n, static_cast<double>(v)) {}

  // A value written through its display form, bare (an error's text, a version).
  static Field display(std::string_view n, std::string_view v) {
    Field f(n, v);
    f.kind = Kind::Bare;
    return f;
  }
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// The process-wide receiver of events. Called from any thread.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void on_event(const Record& record) = 0;
};

// Installs the process-wide subscriber. Answers false when one is already installed.
bool install(std::shared_ptr<Subscriber> subscriber);
// Removes the subscriber (tests only; the program installs once for its whole run).
void uninstall();
// The subscriber in place, or null.
std::shared_ptr<Subscriber> current();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}

}  // namespace kiv_shared::log
