// Reading the arguments of one IPC call by key, with the refusal texts the front end shows.
//
// The front end sends every call's arguments as one JSON object, one member per argument under its
// camelCase key. An argument that cannot be read refuses the whole call before its body runs, with
//
//   invalid args `{key}` for command `{command}`: {reason}
//
// where the reason is "command {command} missing required key {key}" for a missing member (and for
// every required argument when the payload is JSON but not an object), the bytes-payload text for a
// payload that is not JSON, or the reader's own message (a wrong JSON type, a fraction or a sign
// where a whole number belongs, a number out of range, an unknown name, a bad UUID).
//
// The value readers below are the program's argument forms; each answers the value or the
// reader's message, never a position.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/command.hpp"
#include "core/model/markers.hpp"
#include "core/model/setlist.hpp"
#include "shared/ids.hpp"
#include "shared/json.hpp"
#include "shared/json_read.hpp"
#include "shared/measures.hpp"
#include "shared/routing.hpp"
#include "shared/track.hpp"

namespace kiv_desktop {

namespace json = kiv_shared::json;

// The arguments of one call as the shell hands them over: a JSON value, JSON nested deeper than
// the reader goes, or raw bytes.
class Payload {
 public:
  // The argument object as JSON text. JSON nested deeper than the reader goes keeps the reader's
  // refusal, which every argument then answers. Other text that does not read as one JSON value is
  // taken as a bytes payload: the shell only ever sends JSON, so anything else is not arguments.
  static Payload from_text(std::string_view text);
  static Payload from_value(json::Value value) { return Payload(std::move(value)); }
  static Payload bytes() { return Payload(); }

  bool is_bytes() const { return !value_.has_value() && !too_deep_.has_value(); }
  // Null for a bytes payload and for one nested too deep.
  const json::Value* value() const { return value_ ? &*value_ : nullptr; }
  // The reader's refusal of JSON nested too deep; null otherwise.
  const json::Error* too_deep() const { return too_deep_ ? &*too_deep_ : nullptr; }

 private:
  Payload() = default;
  explicit Payload(json::Value value) : value_(std::move(value)) {}

  std::optional<json::Value> value_;
  std::optional<json::Error> too_deep_;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// One call's argument reader. Read the arguments in the command's own order and stop at the first
// refusal: that one names the argument.
class Args {
 public:
  Args(std::string_view command, const Payload& payload) : command_(command), payload_(&payload) {}
  // Reads only the keys in `declared`: reading any other is a fault of the command's body and fails
  // the call, so that the declared list, which the page is checked against, stays the true one.
  Args(std::string_view command, const Payload& payload, std::span<const std::string> declared)
      : command_(command), payload_(&payload), declared_(declared), checked_(true) {}

  std::string_view command() const { return command_; }

  // A required argument read by `read` (const json::Value& -> std::expected<T, json::Error>).
  template <class Read>
  auto required(std::string_view key, Read&& read) const
      -> std::expected<typename std::invoke_result_t<Read, const json::Value&>::value_type, std::string> {
    auto member = lookup(key);
    if (!member) return std::unexpected(member.error());
    if (*member == nullptr) return std::unexpected(missing(key));
    auto value = std::forward<Read>(read)(**member);
    if (!value) return std::unexpected(invalid_args(key, command_, value.error().message));
    return std::move(*value);
  }

  // An optional argument: none when the member is missing, is JSON null, or the payload is JSON
  // but not an object; any other member is read as the required form would be.
  template <class Read>
  auto optional(std::string_view key, Read&& read) const
      -> std::expected<std::optional<typename std::invoke_result_t<Read, const json::Value&>::value_type>,
                       std::string> {
    using T = typename std::invoke_result_t<Read, const json::Value&>::value_type;
    auto member = lookup(key);
    if (!member) return std::unexpected(member.error());
    if (*member == nullptr || (*member)->is_null()) return std::optional<T>{};
    auto value = std::forward<Read>(read)(**member);
    if (!value) return std::unexpected(invalid_args(key, command_, value.error().message));
    return std::optional<T>(std::move(*value));
  }

 private:
  // The member named `key`; null when it is missing or the payload is no object. Refused for a
  // bytes payload, for JSON nested too deep (with the reader's message and where it stopped) and
  // for a key given twice.
  std::expected<const json::Value*, std::string> lookup(std::string_view key) const;
  std::string missing(std::string_view key) const;

  std::string_view command_;
  const Payload* payload_;
  std::span<const std::string> declared_;
  bool checked_ = false;
};

// ---- The argument forms ----------------------------------------------------------------------

using ReadError = json::Error;
template <class T>
using Read = std::expected<T, ReadError>;

// A JSON string.
Read<std::string> read_text(const json::Value& v);
// A JSON boolean; numbers and strings are refused.
Read<bool> read_flag(const json::Value& v);
// Any JSON number, as a double.
Read<double> read_number(const json::Value& v);
// Any JSON number, rounded to single precision; a magnitude beyond it saturates.
Read<float> read_level(const json::Value& v);
// A whole number written without fraction or exponent, not negative, within the type's range.
template <class T>
requires std::is_unsigned_v<T> Read<T> read_whole(const json::Value& v) {
  return json::Reader<T>::read(v);
}
// A UUID in any of its four text forms, either case.
template <class Tag>
Read<kiv_shared::Id<Tag>> read_id(const json::Value& v) {
  return json::read_id<Tag>(v);
}
// A frame position: a whole number 0 .. 2^64 - 1.
Read<kiv_shared::Frames> read_frames(const json::Value& v);
// "backing", "click", "guide", or the one-member object {"click": null}.
Read<kiv_shared::TrackRole> read_track_role(const json::Value& v);
// "intro", "verse", "chorus", "solo", "bridge", "ending", "other", or the one-member object form.
Read<kiv_core::MarkerKind> read_marker_kind(const json::Value& v);
// "red", "orange", "yellow", "green", "blue", "purple", "grey" (never "gray"), or the one-member
// object form. A line's colour is an optional argument: none clears it.
Read<kiv_core::ColorLabel> read_color_label(const json::Value& v);
// "pa" or "monitors", or the one-member object form.
Read<kiv_shared::Mix> read_mix(const json::Value& v);
// "backstage" (false) or "show" (true), or the one-member object form.
Read<bool> read_mode(const json::Value& v);
// A musician's command in its JSON form.
Read<kiv_core::Command> read_command_arg(const json::Value& v);
// A JSON array of strings, each a path.
Read<std::vector<std::filesystem::path>> read_paths(const json::Value& v);
// A JSON array of whole numbers 0..65535, in the given order, repeats kept.
Read<std::vector<std::uint16_t>> read_channels(const json::Value& v);
// One of `names` as a string or as a one-member object holding null; answers its index.
Read<std::size_t> read_name(const json::Value& v, std::span<const std::string_view> names);

}  // namespace kiv_desktop
