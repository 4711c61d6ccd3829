// The playback state as the command engine, the events and the snapshots see it, and the state of
// the idle loop between songs. The playback service owns both values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv_shared {

enum class TransportContext : std::uint8_t { Idle, Playing, Paused, Finished };

inline constexpr std::array<TransportContext, 4> kTransportContexts{
    TransportContext::Idle, TransportContext::Playing, TransportContext::Paused, TransportContext::Finished};

// "idle", "playing", "paused", "finished": the display text, which is also the JSON and stored form
// and the `context` field of log events.
std::string_view transport_context_text(TransportContext context);
std::optional<TransportContext> parse_transport_context(std::string_view text);

enum class IdleLoop : std::uint8_t { Down, Ready, Held, Over };

inline constexpr std::array<IdleLoop, 4> kIdleLoops{IdleLoop::Down, IdleLoop::Ready, IdleLoop::Held,
                                                    IdleLoop::Over};

// "down", "ready", "held", "over": the JSON form (engine snapshot, `IdleLoopChanged`).
std::string_view idle_loop_key(IdleLoop idle);
// "down", "ready for show", "held", "over": the text in log events.
std::string_view idle_loop_text(IdleLoop idle);
// Reads the JSON form.
std::optional<IdleLoop> parse_idle_loop(std::string_view key);

}  // namespace kiv_shared
