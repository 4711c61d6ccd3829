/*
 * Keeps log events as owned copies behind a mutex, so a test can read them while other threads
 * still log. Reads hand out copies too, which later events or a clear do not change.
 */
#include "tests/support/capture_log.hpp"

namespace teska_testing {

std::string CapturedEvent::field(std::string_view name) const {
  // With duplicate names the first field wins.
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return {};
}

void CaptureLog::on_event(const kiv_shared::log::Record& record) {
  CapturedEvent e{record.level, std::string(record.target), std::string(record.message), {}};
  for (const auto& f : record.fields)
    e.fields.push_back({std::string(f.name), f.value, f.kind == kiv_shared::log::Field::Kind::Text});
  // The copy is built before locking, so the lock covers only the append.
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(e));
}

std::vector<CapturedEvent> CaptureLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CapturedEvent> CaptureLog::with_message(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_)
    if (e.message == message) out.push_back(e);
  return out;
}

void CaptureLog::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

ScopedCaptureLog::ScopedCaptureLog() : log_(std::make_shared<CaptureLog>()) {
  kiv_shared::log::uninstall();
  kiv_shared::log::install(log_);
}

// Only uninstalls: this class keeps no earlier subscriber to put back.
ScopedCaptureLog::~ScopedCaptureLog() { kiv_shared::log::uninstall(); }

}  // namespace teska_testing
