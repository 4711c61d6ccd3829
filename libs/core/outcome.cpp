/*
 * Turns refusals, transport errors and dispatch results into display text and into the simpler
 * forms callers take. The two text methods hold the wording; DispatchResult::reason picks the one
 * that applies, and CommandOutcome::from and to_command_result build on the same texts, so a
 * failure reads alike by either route.
 */
#include "core/outcome.hpp"
#include "shared/overloaded.hpp"

namespace kiv_core {

namespace {

using kiv_shared::Overloaded;

}  // namespace

std::string CommandRefusal::text() const {
  // std::visit needs one return type from all the lambdas, so the fixed texts are wrapped in
  // std::string instead of being returned as literals.
  return std::visit(
      Overloaded{
          [](const NotAvailableWhile& r) {
            return r.command + " is not available while " + std::string(transport_context_text(r.context));
          },
          [](const ShowModeLocked& r) { return r.operation + " is locked because Show Mode is active"; },
          [](const NothingSelected&) { return std::string("nothing is selected"); },
          [](const Cancelled& r) { return r.command + " was cancelled by " + r.by; },
          [](const Other& r) { return r.text; },
      },
      kind);
}

std::string TransportError::text() const {
  return std::visit(Overloaded{
                        [](const NoSongSelected&) { return std::string("no song is selected"); },
                        [](const NoSetlistLoaded&) { return std::string("no setlist is loaded"); },
                        [](const SongNotInSetlist& e) {
                          return "song " + e.song.to_string() + " is not in the current setlist";
                        },
                        [](const PositionPastEnd& e) {
                          // The index is printed as stored, with no shift to counting from one:
                          // index 5 with length 5 reads "position 5 is past the end of the setlist
                          // (5 songs)".
                          return "position " + std::to_string(e.index) + " is past the end of the setlist (" +
                                 std::to_string(e.length) + " songs)";
                        },
                        [](const InvalidInState& e) {
                          return e.operation + " is not valid while " +
                                 std::string(transport_context_text(e.context));
                        },
                        [](const Audio& e) { return "audio: " + e.message; },
                        [](const NotInBuild& e) { return e.name + " is not available in this build"; },
                    },
                    kind);
}

std::optional<std::string> DispatchResult::reason() const {
  if (const auto* refused = std::get_if<Refused>(&kind)) return refused->refusal.text();
  if (const auto* failed = std::get_if<Failed>(&kind)) return failed->error.text();
  // Only Accepted is left here.
  return std::nullopt;
}

CommandOutcome CommandOutcome::from(const DispatchResult& result) {
  if (result.accepted()) return {true, std::nullopt};
  // Not accepted means Refused or Failed, and reason gives a text for both.
  return {false, result.reason()};
}

std::expected<void, CommandRefusal> to_command_result(const DispatchResult& result) {
  if (const auto* refused = std::get_if<DispatchResult::Refused>(&result.kind))
    return std::unexpected(refused->refusal);
  // The kind of error is lost here and only its wording survives: a NoSongSelected arrives as
  // Other with "no song is selected", so callers cannot branch on the cause.
  if (const auto* failed = std::get_if<DispatchResult::Failed>(&result.kind))
    return std::unexpected(CommandRefusal{CommandRefusal::Other{failed->error.text()}});
  return {};
}

}  // namespace kiv_core
