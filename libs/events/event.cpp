/*
 * Turns an event into its variant name by visiting its type.
 */
#include "events/event.hpp"

namespace kiv_events {

std::string_view event_name(const Event& event) {
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kName; }, event);
}

}  // namespace kiv_events
