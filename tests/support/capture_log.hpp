// A log subscriber for tests: keeps every event it is given, at every level.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shared/log.hpp"

namespace teska_testing {

struct CapturedField {
  std::string name;
  std::string value;
  bool quoted = false;
};

struct CapturedEvent {
  kiv_shared::log::Level level;
  std::string target;
  std::string message;
  std::vector<CapturedField> fields;

  // The value of the named field, or "" when absent.
  std::string field(std::string_view name) const;
};

class CaptureLog : public kiv_shared::log::Subscriber {
 public:
  bool enabled(kiv_shared::log::Level, std::string_view) const override { return true; }
  void on_event(const kiv_shared::log::Record& record) override;

  std::vector<CapturedEvent> events() const;
  // The events whose message is exactly `message`.
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  bool contains(std::string_view message) const { return !with_message(message).empty(); }
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// Installs a CaptureLog as the process-wide subscriber for the life of this object.
class ScopedCaptureLog {
 public:
  ScopedCaptureLog();
  ~ScopedCaptureLog();
  ScopedCaptureLog(const ScopedCaptureLog&) = delete;
  ScopedCaptureLog& operator=(const ScopedCaptureLog&) = delete;
  CaptureLog& operator*() { return *log_; }
  CaptureLog* operator->() { return log_.get(); }

 private:
  std::shared_ptr<CaptureLog> log_;
};

}  // namespace teska_testing
