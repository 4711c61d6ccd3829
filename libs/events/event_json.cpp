/*
 * Turns a bus event, alone or in its envelope, into JSON through a writer. A visit finds the
 * event's concrete type, whose kName becomes the "type" value and whose kKeys are paired by index
 * with the tuple from fields(). Each value goes to the write_value overload for its C++ type, so a
 * new field type needs an overload here. The string functions run the writer functions on a fresh
 * writer.
 */
#include "events/event_json.hpp"

#include <utility>

namespace kiv_events {
namespace {

namespace json = kiv_shared::json;

void write_value(json::Writer& w, std::uint64_t v) {
  w.unsigned_integer(v);
}
void write_value(json::Writer& w, std::uint32_t v) {
  w.unsigned_integer(v);
}
void write_value(json::Writer& w, bool v) {
  w.boolean(v);
}
void write_value(json::Writer& w, const std::string& v) {
  w.string(v);
}
void write_value(json::Writer& w, Frames v) {
  w.unsigned_integer(v.value);
}
void write_value(json::Writer& w, TrackRole v) {
  w.string(kiv_shared::track_role_key(v));
}
void write_value(json::Writer& w, IdleLoop v) {
  w.string(kiv_shared::idle_loop_key(v));
}
// The operating system's device and port identities pass through unchanged.
void write_value(json::Writer& w, const AudioDeviceId& v) {
  w.string(v.value);
}
void write_value(json::Writer& w, const MidiPortId& v) {
  w.string(v.value);
}
template <class Tag>
void write_value(json::Writer& w, const kiv_shared::Id<Tag>& v) {
  w.id(v);
}
// Ordinary name lookup sees just the overloads declared above this template, so one for a built-in
// type has to stand before it.
template <class T>
void write_value(json::Writer& w, const std::optional<T>& v) {
  if (v) {
    write_value(w, *v);
  } else {
    w.null();
  }
}

// The comma fold runs left to right, so each key is followed by its own value. SongSelected gives
// songId, then index; an event without fields writes nothing here.
template <class E, class Tuple, std::size_t... I>
void write_fields(json::Writer& w, const Tuple& refs, std::index_sequence<I...>) {
  ((w.key(E::kKeys[I]), write_value(w, std::get<I>(refs))), ...);
}

}  // namespace

void write_event(json::Writer& writer, const Event& event) {
  std::visit(
      [&writer](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        writer.begin_object();
        writer.key("type").string(E::kName);
        write_fields<E>(writer, e.fields(), std::make_index_sequence<E::kKeys.size()>{});
        writer.end_object();
      },
      event);
}

void write_envelope(json::Writer& writer, const EventEnvelope& envelope) {
  writer.begin_object();
  writer.key("sequence").unsigned_integer(envelope.sequence);
  writer.key("at").unsigned_integer(envelope.at);
  writer.key("event");
  write_event(writer, envelope.event);
  writer.end_object();
}

std::string event_json(const Event& event) {
  json::Writer w;
  write_event(w, event);
  return w.take();
}

std::string envelope_json(const EventEnvelope& envelope) {
  json::Writer w;
  write_envelope(w, envelope);
  return w.take();
}

}  // namespace kiv_events
