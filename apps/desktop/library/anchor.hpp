// Anchoring the transport to the library when it opens: after the library has opened the
// transport holds one of the library's own setlists whenever the library has one, and a library
// without any gets a first setlist, "Set 1".
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "shared/ids.hpp"

namespace kiv_desktop {

class AppState;

// The library's first setlist: the first of the show's setlist order that the library holds, else
// the lowest id of its other setlists; practice setlists never count. None without an open library
// or setlists. Takes the project lock for the look-up only; touches nothing.
std::optional<kiv_shared::SetlistId> first_setlist(AppState& state);

// Whether `id` is one of the library's own setlists (not a practice one, and still there). False
// without an open library. Takes the project lock for the look-up only.
bool owns_setlist(AppState& state, const kiv_shared::SetlistId& id);

// Runs once, right after the library opened. Creates "Set 1" when the library has no setlist of its
// own (a failed save does not stop it), then, unless the transport already holds one of the
// library's own setlists, selects `first_setlist`, warning when it repairs a transport left on a
// practice setlist or on a setlist the library no longer has. Never plays, stops or seeks.
// Answers the creation's refusal ("create setlist is locked because Show Mode is active", "no
// project is open") or the selection's error text.
std::expected<void, std::string> seed(AppState& state);

}  // namespace kiv_desktop
