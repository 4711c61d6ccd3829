/*
 * Maps the playback and idle-loop states to their texts and back. Each parser tries every listed
 * state and compares its text exactly, so a new state needs both a case in the switch and an entry
 * in its array. Text that matches none gives nullopt.
 */
#include "shared/transport_state.hpp"

namespace kiv_shared {

std::string_view transport_context_text(TransportContext context) {
  switch (context) {
    case TransportContext::Idle:
      return "idle";
    case TransportContext::Playing:
      return "playing";
    case TransportContext::Paused:
      return "paused";
    case TransportContext::Finished:
      return "finished";
  }
  // Only a value outside the enumerators gets here; it reads as idle.
  return "idle";
}

std::optional<TransportContext> parse_transport_context(std::string_view text) {
  for (auto context : kTransportContexts)
    if (transport_context_text(context) == text) return context;
  return std::nullopt;
}

std::string_view idle_loop_key(IdleLoop idle) {
  switch (idle) {
    case IdleLoop::Down:
      return "down";
    case IdleLoop::Ready:
      return "ready";
    case IdleLoop::Held:
      return "held";
    case IdleLoop::Over:
      return "over";
  }
  return "down";
}

// For log events only: parse_idle_loop compares with idle_loop_key, so "ready for show" does not
// read back.
std::string_view idle_loop_text(IdleLoop idle) {
  switch (idle) {
    case IdleLoop::Down:
      return "down";
    case IdleLoop::Ready:
      return "ready for show";
    case IdleLoop::Held:
      return "held";
    case IdleLoop::Over:
      return "over";
  }
  return "down";
}

std::optional<IdleLoop> parse_idle_loop(std::string_view key) {
  for (auto idle : kIdleLoops)
    if (idle_loop_key(idle) == key) return idle;
  return std::nullopt;
}

}  // namespace kiv_shared
