// Edits of a device's signal list beyond `SignalList::upsert`, and the expected reply of a signal.
#pragma once

#include <cstdint>
#include <expected>

#include "bluetooth/errors.hpp"
#include "core/devices.hpp"

namespace kiv_bluetooth {

// The signal with that id, or null.
const kiv_core::Signal* find_signal(const kiv_core::SignalList& list, const kiv_shared::SignalId& id);
kiv_core::Signal* find_signal(kiv_core::SignalList& list, const kiv_shared::SignalId& id);

// Takes the signal out and puts it back at `index`, or last when `index` is at or past the length
// of the list without it: with A B C D, A to 2 gives B C A D, A to 3 or 99 gives B C D A. A signal
// not in the list: `Missing`, nothing changes.
std::expected<void, SignalError> move_signal(kiv_core::SignalList& list, const kiv_shared::SignalId& id,
                                             std::uint64_t index);

// The reply that confirms a signal. An empty prefix would match anything: `Invalid` with
// `EmptyReply`.
std::expected<kiv_core::ReplyMatch, SignalError> reply_match(kiv_shared::Uuid characteristic,
                                                             kiv_core::Bytes prefix);

// The signal with `reply` as its expected reply, in place of any it had.
kiv_core::Signal expecting(kiv_core::Signal signal, kiv_core::ReplyMatch reply);

}  // namespace kiv_bluetooth
