// The JSON form of the bus's events, as the web views receive them on "engine://event": compact,
// {"sequence":0,"at":1767225600000,"event":{"type":"SongStarted","songId":"..."}}, each event's
// keys in field order, identities in lower case, an absent optional value written as null.
// Nothing reads events back.
#pragma once

#include <string>

#include "events/bus.hpp"
#include "events/event.hpp"
#include "shared/json.hpp"

namespace kiv_events {

// Writes the event object as the writer's next value.
void write_event(kiv_shared::json::Writer& writer, const Event& event);
void write_envelope(kiv_shared::json::Writer& writer, const EventEnvelope& envelope);

// The compact texts.
std::string event_json(const Event& event);
std::string envelope_json(const EventEnvelope& envelope);

}  // namespace kiv_events
