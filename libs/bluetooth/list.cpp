/*
 * Finds and reorders the signals of a device's list by id, and builds and attaches the reply that
 * confirms a signal; each lookup walks the list and takes the first match.
 */
#include "bluetooth/list.hpp"

#include <algorithm>

namespace kiv_bluetooth {

const kiv_core::Signal* find_signal(const kiv_core::SignalList& list, const kiv_shared::SignalId& id) {
  const auto found =
      std::ranges::find_if(list.signals, [&](const kiv_core::Signal& s) { return s.id == id; });
  // The pointer refers into the list itself, so an edit that shifts signals can leave it dangling
  // or on another signal.
  return found == list.signals.end() ? nullptr : &*found;
}

kiv_core::Signal* find_signal(kiv_core::SignalList& list, const kiv_shared::SignalId& id) {
  const auto found =
      std::ranges::find_if(list.signals, [&](const kiv_core::Signal& s) { return s.id == id; });
  return found == list.signals.end() ? nullptr : &*found;
}

std::expected<void, SignalError> move_signal(kiv_core::SignalList& list, const kiv_shared::SignalId& id,
                                             std::uint64_t index) {
  auto& signals = list.signals;
  const auto found = std::ranges::find_if(signals, [&](const kiv_core::Signal& s) { return s.id == id; });
  if (found == signals.end()) return std::unexpected(SignalError{SignalError::Missing{id}});
  // Moved out before the erase, which makes `found` invalid.
  kiv_core::Signal moving = std::move(*found);
  signals.erase(found);
  // The length is read after the erase: with A B C D and A to 3, three signals remain, so 3 >= 3
  // appends. Comparing first keeps a huge index from being cast.
  const auto at = index >= signals.size() ? signals.size() : static_cast<std::size_t>(index);
  signals.insert(signals.begin() + static_cast<std::ptrdiff_t>(at), std::move(moving));
  return {};
}

std::expected<kiv_core::ReplyMatch, SignalError> reply_match(kiv_shared::Uuid characteristic,
                                                             kiv_core::Bytes prefix) {
  if (prefix.empty()) return std::unexpected(SignalError{SignalError::Invalid{SignalDraftError::EmptyReply}});
  return kiv_core::ReplyMatch{characteristic, std::move(prefix)};
}

kiv_core::Signal expecting(kiv_core::Signal signal, kiv_core::ReplyMatch reply) {
  signal.expect = std::move(reply);
  return signal;
}

}  // namespace kiv_bluetooth
