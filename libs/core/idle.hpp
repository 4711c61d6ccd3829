// The idle sound the transport plays between songs, and the state of the idle loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "shared/transport_state.hpp"

namespace kiv_core {

using kiv_shared::IdleLoop;
using kiv_shared::TransportContext;

// What the command engine hands the transport about the idle sound.
struct IdleSound {
  std::optional<std::filesystem::path> file;
  float level = 1.0f;     // 0..1
  bool on_stage = false;  // Show Mode is on

  bool operator==(const IdleSound&) const = default;
};

// The idle loop's state, kept by the transport and read by the command engine.
struct IdleState {
  IdleLoop idle = IdleLoop::Down;
  // The show has started: set when a song starts playing in Show Mode, cleared when the loop is made
  // Ready and when a setlist is selected.
  bool under_way = false;

  // The state the loop goes up in when the musician raises it: `Held` (a panic that leaves the loop
  // up) once the show is under way and the transport is away from the top of the set (not idle, or
  // a line other than the first selected); otherwise `Ready` (the first song cued).
  IdleLoop press(TransportContext context, std::optional<std::uint64_t> index) const {
    const bool at_top = context == TransportContext::Idle && (!index || *index == 0);
    return under_way && !at_top ? IdleLoop::Held : IdleLoop::Ready;
  }

  bool operator==(const IdleState&) const = default;
};

}  // namespace kiv_core
