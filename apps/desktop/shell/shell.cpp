/*
 * Sets the main window's options, reads the automation switch, and implements Reply, which passes
 * at most one answer to its callback. A set `deliver_` means the call is still open; moving hands
 * that duty on, and destruction rejects a call left open.
 */
#include "desktop/shell/shell.hpp"

#include <cstdlib>
#include <string_view>

namespace kiv_desktop::shell {

WindowOptions main_window_options() {
  WindowOptions wanted;
  wanted.label = std::string(main_label);
  wanted.title = std::string(main_window_title);
  wanted.size = main_window_size;
  wanted.min_size = main_window_min_size;
  wanted.maximized = true;
  wanted.accepts_file_drops = true;
  return wanted;
}

Reply::Reply(std::function<void(Answer)> deliver) : deliver_(std::move(deliver)) {}

Reply::Reply(Reply&& other) noexcept : deliver_(std::move(other.deliver_)) {
  // A moved-from std::function may still hold something; cleared, the source's destructor stays
  // quiet.
  other.deliver_ = nullptr;
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    Reply released(std::move(*this));  // an unanswered call held here is rejected, not lost
    deliver_ = std::move(other.deliver_);
    other.deliver_ = nullptr;
  }
  return *this;
}

Reply::~Reply() {
  if (deliver_) {
    try {
      answer(std::unexpected(std::string("the command gave no answer")));
    } catch (...) {
      // A destructor must not throw; the page's promise then stays open, which is all that is lost.
    }
  }
}

void Reply::resolve(std::string json) {
  answer(Answer(std::move(json)));
}

void Reply::reject(std::string message) {
  answer(std::unexpected(std::move(message)));
}

void Reply::answer(Answer answer) {
  if (!deliver_) return;
  // Emptied before the call, so an answer given from inside the callback, or the destructor after
  // a throw, finds nothing to deliver.
  auto deliver = std::move(deliver_);
  deliver_ = nullptr;
  deliver(std::move(answer));
}

// Only the exact value "1" counts.
bool automation_requested() {
  const char* value = std::getenv("TESKA_AUTOMATION");
  return value && std::string_view(value) == "1";
}

}  // namespace kiv_desktop::shell
