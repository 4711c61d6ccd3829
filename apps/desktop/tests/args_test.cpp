// The argument forms and the refusal texts of the IPC calls.
#include "desktop/ipc/args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kiv_desktop {
namespace {

using Reader = std::function<std::expected<std::string, std::string>(const Args&)>;

// Reads the argument `key` of command `cmd` from `payload` with `read`, and shows the value as text.
template <class Read, class Show>
Reader reading(std::string_view key, Read read, Show show) {
  // The key is copied into the reader, which is kept and called after this function has returned;
  // a captured view could outlive its text.
  return [key = std::string(key), read, show](const Args& args) -> std::expected<std::string, std::string> {
    // `required` does both the lookup and the conversion, so a missing key and a value of the
    // wrong type arrive here as the same kind of error text.
    auto v = args.required(key, read);
    if (!v) return std::unexpected(v.error());
    return show(*v);
  };
}

// One row of a table: the JSON text of the payload and the outcome. A plain string as `expected`
// means the argument is accepted and shown as that text; a refusal has to be built with `refused`.
struct Case {
  std::string payload;
  std::expected<std::string, std::string> expected;
};

// The two prefixes keep an accepted value apart from a refusal with the same words, and turn both
// sides of the comparison into text that a failed check can print.
std::string text_of(const std::expected<std::string, std::string>& r) {
  return r ? "value: " + *r : "refused: " + r.error();
}

// Each row goes the whole way from raw text through Payload and Args to the reader. EXPECT lets
// the remaining rows run after a mismatch, and the command and payload in the message tell which
// row it was.
void check(std::string_view command, const Reader& reader, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    const Payload payload = Payload::from_text(c.payload);
    const Args args(command, payload);
    EXPECT_EQ(text_of(reader(args)), text_of(c.expected)) << command << " " << c.payload;
  }
}

std::string shown(bool v) {
  return v ? "true" : "false";
}
std::string shown_u64(std::uint64_t v) {
  return std::to_string(v);
}

// Needed because a bare string in a row would convert to an accepted value, never to an error.
std::expected<std::string, std::string> refused(std::string text) {
  return std::unexpected(std::move(text));
}

TEST(IpcArgs, MissingMembersPayloadsThatAreNoObjectAndBytes) {
  const auto read =
      reading("deviceId", read_id<kiv_shared::DeviceTag>, [](const auto& id) { return id.to_string(); });
  // Valid JSON that is no object, such as `[]` or `5`, has no members, so it gets this same text
  // as an object without the key.
  const std::string missing =
      "invalid args `deviceId` for command `device_disconnect`: command device_disconnect missing required "
      "key deviceId";
  // The rows tell four failures apart: no such key, text that is not JSON (taken as a bytes
  // payload), a null where a value is required, and a key given twice, which is refused even when
  // both values are equal. Members the command does not ask for are ignored, as the last row
  // shows.
  check("device_disconnect", read,
        {
            {"{}", refused(missing)},
            {"[]", refused(missing)},
            {"5", refused(missing)},
            {"null", refused(missing)},
            {"\"deviceId\"", refused(missing)},
            {"{\"deviceid\":\"x\"}", refused(missing)},  // keys match exactly
            {"not json", refused("invalid args `deviceId` for command `device_disconnect`: command "
                                 "device_disconnect expected a "
                                 "value for key deviceId but the IPC call used a bytes payload")},
            {"{\"deviceId\":null}", refused("invalid args `deviceId` for command `device_disconnect`: "
                                            "invalid type: unit value, expected a "
                                            "formatted UUID string")},
            {"{\"deviceId\":\"5b3c1a52-0c4e-4a43-9c0e-7f1d2a3b4c5d\",\"deviceId\":\"5b3c1a52-0c4e-4a43-9c0e-"
             "7f1d2a3b4c5d\"}",
             refused("invalid args `deviceId` for command `device_disconnect`: duplicate field `deviceId`")},
            {"{\"other\":1,\"deviceId\":\"5b3c1a52-0c4e-4a43-9c0e-7f1d2a3b4c5d\",\"more\":[{}]}",
             "5b3c1a52-0c4e-4a43-9c0e-7f1d2a3b4c5d"},
        });
}

// Null means "none" here, while the same null for a required argument is refused as a unit value.
// Leniency ends there: a value of the wrong type and a payload that is not JSON are refused for an
// optional argument too.
TEST(IpcArgs, OptionalArgumentsAreNoneWhenMissingNullOrWithoutAnObject) {
  const auto read = [](const Args& args) -> std::expected<std::string, std::string> {
    auto v = args.optional("binding", read_text);
    if (!v) return std::unexpected(v.error());
    // `v` is an optional inside an expected, hence the two dereferences. The word "some" keeps an
    // empty string, which is a real value, apart from a missing one: `""` shows as "some " and
    // null as "none".
    return v->has_value() ? "some " + **v : "none";
  };
  check("app_set_keybinding", read,
        {
            {"{}", "none"},
            {"{\"binding\":null}", "none"},
            {"[\"P\"]", "none"},
            {"{\"binding\":\"\"}", "some "},
            {"{\"binding\":\"Shift+L\"}", "some Shift+L"},
            {"{\"binding\":1}", refused("invalid args `binding` for command `app_set_keybinding`: invalid "
                                        "type: integer `1`, expected a "
                                        "string")},
            {"garbage", refused("invalid args `binding` for command `app_set_keybinding`: command "
                                "app_set_keybinding expected a "
                                "value for key binding but the IPC call used a bytes payload")},
        });
}

TEST(IpcArgs, FlagsAndNumbers) {
  // Nothing is converted to a flag: neither the number 1 nor the string "true" counts as true.
  check("song_set_video_loops", reading("loops", read_flag, shown),
        {
            {"{\"loops\":true}", "true"},
            {"{\"loops\":false}", "false"},
            {"{\"loops\":1}", refused("invalid args `loops` for command `song_set_video_loops`: invalid "
                                      "type: integer `1`, expected a "
                                      "boolean")},
            {"{\"loops\":\"true\"}", refused("invalid args `loops` for command `song_set_video_loops`: "
                                             "invalid type: string \"true\", expected "
                                             "a boolean")},
        });
  // A whole number is accepted where a double is wanted and shows with a fraction, 3 as "3.0". A
  // number in quotes is still a string and is refused.
  check("cmd", reading("n", read_number, [](double v) { return json::double_text(v); }),
        {
            {"{\"n\":3}", "3.0"},
            {"{\"n\":-2.5}", "-2.5"},
            {"{\"n\":1e300}", "1e+300"},
            // Beyond the range of a double the text is no JSON the reader takes: not arguments at all.
            {"{\"n\":1e400}", refused("invalid args `n` for command `cmd`: command cmd expected a value for "
                                      "key n but the IPC call used "
                                      "a bytes payload")},
            {"{\"n\":\"3\"}",
             refused("invalid args `n` for command `cmd`: invalid type: string \"3\", expected f64")},
        });
}

TEST(IpcArgs, WholeNumbersRefuseFractionsExponentsSignsAndOverflow) {
  // The written form decides, not the value: 5.0 and 1e3 are whole in value but are refused as
  // floating point, an invalid type. A number written as an integer but out of range, such as -1,
  // is an invalid value instead. The exception is -0, which counts as the floating point -0.0. The
  // largest accepted value is 2^64 - 1.
  check(
      "setlist_move_entry", reading("to", read_whole<std::uint64_t>, shown_u64),
      {
          {"{\"to\":0}", "0"},
          {"{\"to\":18446744073709551615}", "18446744073709551615"},
          // An integer past the range is an integer too large, like a negative one, not a fraction.
          {"{\"to\":18446744073709551616}",
           refused("invalid args `to` for command `setlist_move_entry`: invalid value: integer "
                   "`18446744073709551616`, expected u64")},
          {"{\"to\":-1}", refused("invalid args `to` for command `setlist_move_entry`: invalid value: "
                                  "integer `-1`, expected u64")},
          {"{\"to\":2.5}", refused("invalid args `to` for command `setlist_move_entry`: invalid type: "
                                   "floating point `2.5`, expected "
                                   "u64")},
          {"{\"to\":5.0}", refused("invalid args `to` for command `setlist_move_entry`: invalid type: "
                                   "floating point `5.0`, expected "
                                   "u64")},
          {"{\"to\":1e3}",
           refused(
               "invalid args `to` for command `setlist_move_entry`: invalid type: floating point `1000.0`, "
               "expected u64")},
          {"{\"to\":-0}",
           refused("invalid args `to` for command `setlist_move_entry`: invalid type: floating point `-0.0`, "
                   "expected u64")},
      });
  // The same template at a narrower width: 255 is the last value that fits in 8 bits, 256 is
  // refused, and the message names the narrower type.
  check("idle_set_level",
        reading("level", read_whole<std::uint8_t>, [](std::uint8_t v) { return std::to_string(v); }),
        {
            {"{\"level\":255}", "255"},
            {"{\"level\":256}", refused("invalid args `level` for command `idle_set_level`: invalid value: "
                                        "integer `256`, expected u8")},
        });
}

TEST(IpcArgs, IdentitiesInTheirFourFormsComeBackHyphenatedLowerCase) {
  const auto read =
      reading("songId", read_id<kiv_shared::SongTag>, [](const auto& id) { return id.to_string(); });
  // All accepted spellings below must come back as this one text, whatever their case, braces or
  // prefix.
  const std::string lower = "6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b";
  const auto prefix = std::string("invalid args `songId` for command `song_remove`: ");
  // The accepted lengths are 32 without hyphens, 36 with them, 38 with braces and 45 with the 9
  // characters of `urn:uuid:`. A leading space is not trimmed, so it makes 37. The length is
  // judged before the groups: the row with 9 characters in its first group and 3 in its second
  // still totals 36 and gets as far as the group message. Groups and characters are counted from
  // 1, so the bad last character is at 36.
  check("song_remove", read,
        {
            {R"({"songId":"6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b"})", lower},
            {R"({"songId":"6F1C2B3A-4D5E-4F60-8A9B-0C1D2E3F4A5B"})", lower},
            {R"({"songId":"6f1c2b3a4d5e4f608a9b0c1d2e3f4a5b"})", lower},
            {R"({"songId":"{6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b}"})", lower},
            {R"({"songId":"urn:uuid:6F1C2B3A-4D5E-4F60-8A9B-0C1D2E3F4A5B"})", lower},
            {R"({"songId":" 6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b"})",
             refused(prefix +
                     "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 37")},
            {R"({"songId":"6f1c2b3a4-d5e-4f60-8a9b-0c1d2e3f4a5b"})",
             refused(prefix + "UUID parsing failed: invalid group length in group 1: expected 8, found 9")},
            {R"({"songId":"6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5"})",
             refused(prefix +
                     "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 35")},
            {R"({"songId":"6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5g"})",
             refused(prefix +
                     "UUID parsing failed: invalid character: expected [0-9a-fA-F-], found `g` at 36")},
            {R"({"songId":""})",
             refused(prefix +
                     "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 0")},
            {R"({"songId":7})",
             refused(prefix + "invalid type: integer `7`, expected a formatted UUID string")},
        });
}

TEST(IpcArgs, FramePositions) {
  const auto read =
      reading("position", read_frames, [](kiv_shared::Frames f) { return std::to_string(f.value); });
  const auto prefix = std::string("invalid args `position` for command `transport_seek`: ");
  // Positions follow the rules for whole numbers, so 1.0 and 1e2 are refused although they are
  // whole. The largest value must come back digit for digit; on a way through a double it would
  // round up to 2^64.
  check("transport_seek", read,
        {
            {R"({"position":0})", "0"},
            {R"({"position":18446744073709551615})", "18446744073709551615"},
            {R"({"position":-1})", refused(prefix + "invalid value: integer `-1`, expected u64")},
            {R"({"position":1.0})", refused(prefix + "invalid type: floating point `1.0`, expected u64")},
            {R"({"position":1e2})", refused(prefix + "invalid type: floating point `100.0`, expected u64")},
            {R"({"position":"10"})", refused(prefix + "invalid type: string \"10\", expected u64")},
        });
}

TEST(IpcArgs, EnumerationsByNameOrAsAOneMemberObjectHoldingNull) {
  // The role is turned back into its key, so an accepted row shows which enumerator was chosen,
  // also when it came in the object form.
  const auto role = reading("role", read_track_role, [](kiv_shared::TrackRole r) {
    return std::string(kiv_shared::track_role_key(r));
  });
  const auto prefix = std::string("invalid args `role` for command `set_monitor_include`: ");
  // The object form needs exactly one member, and its value must be null: `{}` and two members
  // fail on the count, while 1 or `{}` as the value fails as not being a unit. Names match by
  // exact case, so `Backing` is an unknown variant.
  check("set_monitor_include", role,
        {
            {R"({"role":"backing"})", "backing"},
            {R"({"role":"click"})", "click"},
            {R"({"role":"guide"})", "guide"},
            {R"({"role":{"click":null}})", "click"},
            {R"({"role":"Backing"})",
             refused(prefix + "unknown variant `Backing`, expected one of `backing`, `click`, `guide`")},
            {R"({"role":{"click":1}})", refused(prefix + "invalid type: integer `1`, expected unit")},
            {R"({"role":{"click":{}}})", refused(prefix + "invalid type: map, expected unit")},
            {R"({"role":{"click":null,"guide":null}})",
             refused(prefix + "invalid value: map, expected map with a single key")},
            {R"({"role":{}})", refused(prefix + "invalid value: map, expected map with a single key")},
            {R"({"role":2})", refused(prefix + "invalid type: integer `2`, expected string or map")},
        });
  const auto mix =
      reading("mix", read_mix, [](kiv_shared::Mix m) { return std::string(kiv_shared::mix_key(m)); });
  // With just two names the refusal joins them with "or"; the three roles above are listed after
  // "one of" instead.
  check(
      "clear_mix_output", mix,
      {
          {R"({"mix":"pa"})", "pa"},
          {R"({"mix":{"monitors":null}})", "monitors"},
          {R"({"mix":"stage"})",
           refused(
               "invalid args `mix` for command `clear_mix_output`: unknown variant `stage`, expected `pa` or "
               "`monitors`")},
      });
  // The mode is shown as a flag: `show` gives true and `backstage` gives false.
  const auto mode = reading("mode", read_mode, shown);
  check(
      "set_mode", mode,
      {
          {R"({"mode":"show"})", "true"},
          {R"({"mode":"backstage"})", "false"},
          {R"({"mode":{"show":null}})", "true"},
          {R"({"mode":"Show"})",
           refused(
               "invalid args `mode` for command `set_mode`: unknown variant `Show`, expected `backstage` or "
               "`show`")},
      });
}

TEST(IpcArgs, MarkerKindsAndLineColours) {
  // The kind is recognised by its default label, which is not always its name capitalised: `other`
  // is labelled "Marker".
  const auto kind = reading("kind", read_marker_kind,
                            [](kiv_core::MarkerKind k) { return std::string(kiv_core::default_label(k)); });
  const auto prefix = std::string("invalid args `kind` for command `song_marker_add`: ");
  // Marker kinds take the same two forms as the roles, with the same refusals for a value that is
  // not null and for a second member.
  check("song_marker_add", kind,
        {
            {R"({"kind":"intro"})", "Intro"},
            {R"({"kind":"other"})", "Marker"},
            {R"({"kind":{"solo":null}})", "Solo"},
            {R"({"kind":{"solo":1}})", refused(prefix + "invalid type: integer `1`, expected unit")},
            {R"({"kind":{"solo":{}}})", refused(prefix + "invalid type: map, expected unit")},
            {R"({"kind":{"solo":null,"other":null}})",
             refused(prefix + "invalid value: map, expected map with a single key")},
            {R"({"kind":"cue"})",
             refused(prefix +
                     "unknown variant `cue`, expected one of `intro`, `verse`, `chorus`, `solo`, `bridge`, "
                     "`ending`, `other`")},
        });
  // The colour is optional: null, a missing member or a payload without an object clear it.
  const auto color = [](const Args& args) -> std::expected<std::string, std::string> {
    auto c = args.optional("color", read_color_label);
    if (!c) return std::unexpected(c.error());
    // The colour is shown as the number of its enumerator, so the rows also pin the numbering: red
    // is 0 and grey, the last of the seven names, is 6.
    return *c ? std::to_string(static_cast<int>(**c)) : std::string("none");
  };
  // Just one spelling is known: `grey` is accepted, and `gray` is refused rather than treated as
  // no colour.
  check(
      "setlist_set_entry_color", color,
      {
          {R"({"color":"red"})", "0"},
          {R"({"color":"grey"})", "6"},
          {R"({"color":null})", "none"},
          {R"({})", "none"},
          {R"([])", "none"},
          {R"({"color":"gray"})", refused("invalid args `color` for command `setlist_set_entry_color`: "
                                          "unknown variant `gray`, expected one "
                                          "of `red`, `orange`, `yellow`, `green`, `blue`, `purple`, `grey`")},
      });
}

TEST(IpcArgs, ChannelListsAndPaths) {
  // Each channel is followed by a semicolon, so the text shows both the order and the repeats of
  // the list.
  const auto channels = reading("channels", read_channels, [](const std::vector<std::uint16_t>& list) {
    std::string out;
    for (auto c : list) out += std::to_string(c) + ";";
    return out;
  });
  const auto prefix = std::string("invalid args `channels` for command `set_mix_output`: ");
  // The list is kept as sent, neither sorted nor freed of repeats: `[3,4,3]` gives "3;4;3;". An
  // empty list is a value, but null is not a list. Channels must fit in 16 bits, up to 65535, and
  // a bad one is refused with the text a single number would get, without its place in the list.
  check("set_mix_output", channels,
        {
            {R"({"channels":[]})", ""},
            {R"({"channels":[3,4,3]})", "3;4;3;"},
            {R"({"channels":[0,65535]})", "0;65535;"},
            {R"({"channels":[70000]})", refused(prefix + "invalid value: integer `70000`, expected u16")},
            {R"({"channels":[-1]})", refused(prefix + "invalid value: integer `-1`, expected u16")},
            {R"({"channels":null})", refused(prefix + "invalid type: unit value, expected a sequence")},
            {R"({"channels":"1,2"})", refused(prefix + "invalid type: string \"1,2\", expected a sequence")},
        });
  // The bar after each path shows where one ends, since a path may itself hold spaces.
  const auto paths = reading("paths", read_paths, [](const std::vector<std::filesystem::path>& list) {
    std::string out;
    for (const auto& p : list) out += p.string() + "|";
    return out;
  });
  // Relative paths are accepted and stay relative. One element that is not a string refuses the
  // whole call, so the good path before it is not handed on alone.
  check(
      "setlist_add_dropped_files", paths,
      {
          {R"({"paths":["/a b/c.wav","x.flac"]})", "/a b/c.wav|x.flac|"},
          {R"({"paths":["/a",1]})",
           refused("invalid args `paths` for command `setlist_add_dropped_files`: invalid type: integer `1`, "
                   "expected a string")},
      });
}

}  // namespace
}  // namespace kiv_desktop
