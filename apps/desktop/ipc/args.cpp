/*
 * Turns the members of one IPC call's JSON payload into typed values, or into the text that
 * refuses the call. Payload::from_text sorts incoming text into a JSON value, a kept depth error
 * or neither; Args::lookup then finds one member, which the header's required and optional pass to
 * a reader. A reader answers a bare json::Error, and invalid_args adds the key and command
 * afterwards. Args holds a pointer to the payload and a view of the command name, so both must
 * outlive it.
 */
#include "desktop/ipc/args.hpp"

#include <algorithm>
#include <array>

#include "core/command_json.hpp"

namespace kiv_desktop {

Payload Payload::from_text(std::string_view text) {
  auto value = json::parse(text);
  if (value) return Payload(std::move(*value));
  Payload payload;
  // The depth refusal is recognised by the reader's exact message: if that wording changes, JSON
  // nested too deep turns into a bytes payload.
  if (value.error().message == "recursion limit exceeded") payload.too_deep_ = std::move(value.error());
  return payload;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out;
  // The fixed pieces come to 14 + 15 + 3 = 32 characters, so 40 leaves some room.
  out.reserve(40 + key.size() + command.size() + reason.size());
  out += "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

std::string Args::missing(std::string_view key) const {
  return invalid_args(key, command_,
                      "command " + std::string(command_) + " missing required key " + std::string(key));
}

std::expected<const json::Value*, std::string> Args::lookup(std::string_view key) const {
  // Comes before any look at the payload, so a body reading an undeclared key fails whatever was
  // sent. checked_ tells an empty declared list, which refuses every key, from no list at all.
  if (checked_ && std::find(declared_.begin(), declared_.end(), key) == declared_.end()) {
    return std::unexpected("command " + std::string(command_) + " reads the undeclared argument " +
                           std::string(key));
  }
  // Must precede the null test below: value() is null for this case too, which would then be
  // reported as a bytes payload.
  if (const json::Error* deep = payload_->too_deep())
    return std::unexpected(invalid_args(key, command_, deep->to_string()));
  const json::Value* payload = payload_->value();
  if (payload == nullptr) {
    return std::unexpected(invalid_args(key, command_,
                                        "command " + std::string(command_) + " expected a value for key " +
                                            std::string(key) + " but the IPC call used a bytes payload"));
  }
  // Null is no refusal here: required turns it into the missing-key text, optional into an empty
  // value.
  if (payload->kind() != json::Kind::Object) return nullptr;
  const json::Value* found = nullptr;
  // Runs on after a match, since a second member with the same key must be noticed.
  for (const auto& member : payload->as_object()) {
    if (member.key != key) continue;
    // Two values for one argument: neither is taken.
    if (found != nullptr)
      return std::unexpected(invalid_args(key, command_, json::duplicate_field(key).message));
    found = &member.value;
  }
  return found;
}

Read<std::string> read_text(const json::Value& v) {
  return json::read_string(v);
}

Read<bool> read_flag(const json::Value& v) {
  return json::read_bool(v);
}

Read<double> read_number(const json::Value& v) {
  return json::read_f64(v);
}

Read<float> read_level(const json::Value& v) {
  return json::read_f32(v);
}

Read<kiv_shared::Frames> read_frames(const json::Value& v) {
  auto n = read_whole<std::uint64_t>(v);
  if (!n) return std::unexpected(n.error());
  return kiv_shared::Frames{*n};
}

Read<std::size_t> read_name(const json::Value& v, std::span<const std::string_view> names) {
  return json::read_variant(v, names, json::UnitForm::NullOnly);
}

Read<kiv_shared::TrackRole> read_track_role(const json::Value& v) {
  auto i = read_name(v, kiv_shared::kTrackRoleKeys);
  if (!i) return std::unexpected(i.error());
  // The index found among the keys picks the role, so kTrackRoleKeys and kTrackRoles must keep the
  // same order.
  return kiv_shared::kTrackRoles[*i];
}

Read<kiv_core::MarkerKind> read_marker_kind(const json::Value& v) {
  auto i = read_name(v, kiv_core::kMarkerKindNames);
  if (!i) return std::unexpected(i.error());
  // The name's index becomes the enumerator's value, so the names must stand in the enum's order,
  // counted from 0.
  return static_cast<kiv_core::MarkerKind>(*i);
}

Read<kiv_core::ColorLabel> read_color_label(const json::Value& v) {
  auto i = read_name(v, kiv_core::kColorLabelNames);
  if (!i) return std::unexpected(i.error());
  return static_cast<kiv_core::ColorLabel>(*i);
}

Read<kiv_shared::Mix> read_mix(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kNames{"pa", "monitors"};
  auto i = read_name(v, kNames);
  if (!i) return std::unexpected(i.error());
  // kNames must follow the order of kMixes: "monitors" is index 1 and answers kMixes[1].
  return kiv_shared::kMixes[*i];
}

Read<bool> read_mode(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kNames{"backstage", "show"};
  auto i = read_name(v, kNames);
  if (!i) return std::unexpected(i.error());
  return *i == 1;
}

Read<kiv_core::Command> read_command_arg(const json::Value& v) {
  return kiv_core::deserialize_command(v);
}

Read<std::vector<std::filesystem::path>> read_paths(const json::Value& v) {
  return json::read_list<std::filesystem::path>(v,
                                                [](const json::Value& item) -> Read<std::filesystem::path> {
                                                  auto text = json::read_string(item);
                                                  if (!text) return std::unexpected(text.error());
                                                  return std::filesystem::path(std::move(*text));
                                                });
}

Read<std::vector<std::uint16_t>> read_channels(const json::Value& v) {
  return json::read_list<std::uint16_t>(
      v, [](const json::Value& item) { return read_whole<std::uint16_t>(item); });
}

}  // namespace kiv_desktop
