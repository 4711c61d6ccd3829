#include "core/command_json.hpp"

#include <array>
#include <span>
#include <utility>

#include "shared/json_read.hpp"

namespace kiv_core {
namespace {

namespace json = kiv_shared::json;

constexpr std::string_view kEnumName = "internally tagged enum Command";

template <std::size_t... I>
constexpr std::array<std::string_view, kCommandCount> names_of(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Command>::kName...};
}
constexpr auto kNames = names_of(std::make_index_sequence<kCommandCount>{});

using kiv_shared::kTrackRoleKeys;

// The variant named by the tag, under the form's rule.
std::expected<std::size_t, json::Error> read_tag(const json::Value& tag, CommandForm form) {
  if (tag.kind() == json::Kind::String) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i] == tag.as_string()) return i;
    }
    return std::unexpected(json::unknown_variant(tag.as_string(), kNames));
  }
  if (form == CommandForm::Stored && tag.kind() == json::Kind::Unsigned) {
    if (tag.as_unsigned() < kCommandCount) return static_cast<std::size_t>(tag.as_unsigned());
    return std::unexpected(json::invalid_value(json::describe(tag), "variant index 0 <= i < 19"));
  }
  return std::unexpected(json::invalid_type(tag, "variant identifier"));
}

// The reader of one field, chosen by the field's type.
template <class Tag>
json::Field command_field(std::string_view key, kiv_shared::Id<Tag>& out, CommandForm) {
  return json::field(key, out);
}
inline json::Field command_field(std::string_view key, std::uint64_t& out, CommandForm) {
  return json::field(key, out, json::read_index);
}
inline json::Field command_field(std::string_view key, float& out, CommandForm) {
  return json::field(key, out, json::read_f32);
}
inline json::Field command_field(std::string_view key, TrackRole& out, CommandForm form) {
  const auto unit =
      form == CommandForm::Stored ? json::UnitForm::NullOrEmptyObject : json::UnitForm::NullOnly;
  return json::field(key, out, [unit](const json::Value& v) -> std::expected<TrackRole, json::Error> {
    auto i = json::read_variant(v, kTrackRoleKeys, unit);
    if (!i) return std::unexpected(i.error());
    return kiv_shared::kTrackRoles[*i];
  });
}

template <class C, class Tuple, std::size_t... I>
auto fields_of(Tuple refs, CommandForm form, std::index_sequence<I...>) {
  return std::array<json::Field, sizeof...(I)>{command_field(C::kKeys[I], std::get<I>(refs), form)...};
}

// The payload of variant C: from the object's members (the tag among them is no field of any
// variant, so it is passed over like any unknown key) or from the array's values after the tag.
template <class C>
std::expected<Command, json::Error> read_payload(const json::Value& value, CommandForm form) {
  C command{};
  constexpr std::size_t n = C::kKeys.size();
  if constexpr (n == 0) {
    // A variant without fields ignores every other key, but takes no value after its tag.
    if (value.kind() == json::Kind::Array && value.as_array().size() > 1) {
      return std::unexpected(
          json::invalid_length(value.as_array().size() - 1, json::elements_in_sequence(0)));
    }
    return Command{command};
  } else {
    const auto fields = fields_of<C>(command.fields(), form, std::make_index_sequence<n>{});
    std::expected<void, json::Error> r;
    if (value.kind() == json::Kind::Object) {
      r = json::read_members(value.as_object(), fields);
    } else {
      const json::Array& items = value.as_array();
      const json::Array rest(items.begin() + 1, items.end());
      r = json::read_sequence(rest, "struct variant Command::" + std::string(C::kName), fields);
    }
    if (!r) return std::unexpected(r.error());
    return Command{command};
  }
}

using PayloadReader = std::expected<Command, json::Error> (*)(const json::Value&, CommandForm);

template <std::size_t... I>
constexpr std::array<PayloadReader, kCommandCount> payload_readers(std::index_sequence<I...>) {
  return {&read_payload<std::variant_alternative_t<I, Command>>...};
}
constexpr auto kPayloadReaders = payload_readers(std::make_index_sequence<kCommandCount>{});

void write_value(json::Writer& w, const std::uint64_t& v) {
  w.unsigned_integer(v);
}
// A stored level written as null could never be read again; it is always a number.
void write_value(json::Writer& w, const float& v) {
  w.required_f32(v);
}
void write_value(json::Writer& w, const TrackRole& v) {
  w.string(kiv_shared::track_role_key(v));
}
template <class Tag>
void write_value(json::Writer& w, const kiv_shared::Id<Tag>& v) {
  w.id(v);
}

template <class C, class Tuple, std::size_t... I>
void write_fields(json::Writer& w, const Tuple& refs, std::index_sequence<I...>) {
  ((w.key(C::kKeys[I]), write_value(w, std::get<I>(refs))), ...);
}

}  // namespace

std::expected<Command, json::Error> read_command(const json::Value& value, CommandForm form) {
  std::optional<std::size_t> variant;
  if (value.kind() == json::Kind::Object) {
    // The tag is resolved where it stands: a tag naming no variant, or a second tag, is refused
    // before any fault of the other keys.
    for (const auto& m : value.as_object()) {
      if (m.key != "type") continue;
      if (variant) return std::unexpected(json::duplicate_field("type"));
      auto tag = read_tag(m.value, form);
      if (!tag) return std::unexpected(tag.error());
      variant = *tag;
    }
  } else if (value.kind() == json::Kind::Array) {
    if (!value.as_array().empty()) {
      auto tag = read_tag(value.as_array().front(), form);
      if (!tag) return std::unexpected(tag.error());
      variant = *tag;
    }
  } else {
    return std::unexpected(json::invalid_type(value, kEnumName));
  }
  if (!variant) return std::unexpected(json::missing_field("type"));
  return kPayloadReaders[*variant](value, form);
}

void write_command(json::Writer& writer, const Command& command) {
  std::visit(
      [&writer](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        writer.begin_object();
        writer.key("type").string(C::kName);
        write_fields<C>(writer, c.fields(), std::make_index_sequence<C::kKeys.size()>{});
        writer.end_object();
      },
      command);
}

std::string command_json(const Command& command) {
  json::Writer w;
  write_command(w, command);
  return w.take();
}

}  // namespace kiv_core
