// What a dispatch answers, why a command or an edit is refused, and why a transport operation
// failed. Every refusal and error has a fixed lower-case text: what the musician sees, what the log
// records and what `CommandRejected` carries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "shared/ids.hpp"
#include "shared/transport_state.hpp"

namespace kiv_core {

using kiv_shared::TransportContext;

struct CommandRefusal {
  // A command the transport's state forbids: "{command} is not available while {context}".
  struct NotAvailableWhile {
    std::string command;  // the command's name
    TransportContext context = TransportContext::Idle;
    bool operator==(const NotAvailableWhile&) const = default;
  };
  // An edit during Show Mode: "{operation} is locked because Show Mode is active".
  struct ShowModeLocked {
    std::string operation;  // a fixed lower-case label chosen by the edit ("remove song")
    bool operator==(const ShowModeLocked&) const = default;
  };
  // "nothing is selected".
  struct NothingSelected {
    bool operator==(const NothingSelected&) const = default;
  };
  // A command that was still waiting for its turn when a Stop or Panic came, and so never ran:
  // "{command} was cancelled by {by}".
  struct Cancelled {
    std::string command;  // the command's name
    std::string by;       // "Stop" or "Panic"
    bool operator==(const Cancelled&) const = default;
  };
  // A text shown as it is; carries a transport error's text where a caller needs a refusal.
  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };

  std::variant<NotAvailableWhile, ShowModeLocked, NothingSelected, Cancelled, Other> kind;

  // The display text.
  std::string text() const;
  bool operator==(const CommandRefusal&) const = default;
};

struct TransportError {
  // "no song is selected"
  struct NoSongSelected {
    bool operator==(const NoSongSelected&) const = default;
  };
  // "no setlist is loaded"
  struct NoSetlistLoaded {
    bool operator==(const NoSetlistLoaded&) const = default;
  };
  // "song {song} is not in the current setlist"
  struct SongNotInSetlist {
    kiv_shared::SongId song;
    bool operator==(const SongNotInSetlist&) const = default;
  };
  // "position {index} is past the end of the setlist ({length} songs)"
  struct PositionPastEnd {
    std::uint64_t index = 0;
    std::uint64_t length = 0;
    bool operator==(const PositionPastEnd&) const = default;
  };
  // "{operation} is not valid while {context}"; the operations are "load_setlist",
  // "resync_setlist", "set_track_enabled" and "pause".
  struct InvalidInState {
    std::string operation;
    TransportContext context = TransportContext::Idle;
    bool operator==(const InvalidInState&) const = default;
  };
  // "audio: {message}", the message being the audio engine's error text.
  struct Audio {
    std::string message;
    bool operator==(const Audio&) const = default;
  };
  // "{name} is not available in this build": a command whose facility this build lacks.
  struct NotInBuild {
    std::string name;
    bool operator==(const NotInBuild&) const = default;
  };

  std::variant<NoSongSelected, NoSetlistLoaded, SongNotInSetlist, PositionPastEnd, InvalidInState, Audio,
               NotInBuild>
      kind;

  // The display text.
  std::string text() const;
  bool operator==(const TransportError&) const = default;
};

// Success or a transport error: the answer of every fallible `Transport` operation.
using TransportResult = std::expected<void, TransportError>;

// The answer of `Engine::dispatch`.
struct DispatchResult {
  // Refused before anything ran.
  struct Refused {
    CommandRefusal refusal;
    bool operator==(const Refused&) const = default;
  };
  // Ran, and its operation failed.
  struct Failed {
    TransportError error;
    bool operator==(const Failed&) const = default;
  };
  // Carried out.
  struct Accepted {
    bool operator==(const Accepted&) const = default;
  };

  std::variant<Refused, Failed, Accepted> kind;

  bool accepted() const { return std::holds_alternative<Accepted>(kind); }
  // The display text of the refusal or the error; none when accepted.
  std::optional<std::string> reason() const;
  bool operator==(const DispatchResult&) const = default;
};

// The IPC form of a dispatch's answer: {"accepted": true} with no "reason" key, or
// {"accepted": false, "reason": text} for a refusal and for a failure alike.
struct CommandOutcome {
  bool accepted = true;
  std::optional<std::string> reason;

  static CommandOutcome from(const DispatchResult& result);
  bool operator==(const CommandOutcome&) const = default;
};

// A dispatch's answer as a plain success or a refusal: a refusal passes unchanged, a failure
// becomes `Other` with the error's text.
std::expected<void, CommandRefusal> to_command_result(const DispatchResult& result);

}  // namespace kiv_core
