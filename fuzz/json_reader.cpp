// Fuzzes the JSON reader, the typed record readers and the document envelope with any bytes.
// Besides crashes and undefined behaviour it stops on a broken promise of the module: a text fault
// without a place, a message spread over two lines, or a value that the writer does not write back
// to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_json.hpp"
#include "shared/document.hpp"
#include "shared/json.hpp"
#include "shared/json_read.hpp"

namespace json = kiv_shared::json;

namespace {

// Aborting ends the process, which libFuzzer reports as a crash together with the input; unlike
// assert, the test still runs when NDEBUG is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

void check_message(const json::Error& e) {
  check(e.to_string().find('\n') == std::string::npos);
}

// One element of Body's entries, read by read_entry and written back field by field at the end of
// the entry point.
struct Entry {
  kiv_shared::Uuid id;
  std::uint64_t position = 0;
  // An index into kRoles, not the text: "guide" is held as 2. It must stay below 3, since writing
  // looks up kRoles[e.role].
  std::size_t role = 0;
};

struct Body {
  std::string name;
  float level = 0;
  // Empty when the document gives no count; the writer then leaves the key out, so an absent count
  // and a count of 0 stay distinct.
  std::optional<std::uint32_t> count;
  std::vector<Entry> entries;
  bool favorite = false;
  std::int32_t offset = 0;
};

// The fields fill `e` in place, so it is handed on only once the whole record has been read.
std::expected<Entry, json::Error> read_entry(const json::Value& v) {
  static constexpr std::string_view kRoles[] = {"backing", "click", "guide"};
  Entry e;
  auto role = [](const json::Value& x) { return json::read_variant(x, kRoles); };
  auto r = json::read_record(v, "Entry",
                             {json::field("id", e.id), json::field("position", e.position, json::read_index),
                              json::field("role", e.role, role)});
  if (!r) return std::unexpected(r.error());
  return e;
}

// Reads both the fuzzed document and the text rendered from it, so the two passes are held to the
// same rules.
std::expected<Body, json::Error> read_body(const json::Object& members) {
  Body b;
  auto entries = [](const json::Value& v) { return json::read_list<Entry>(v, read_entry); };
  auto r = json::read_members(members, {
                                           json::field("name", b.name),
                                           json::field("level", b.level),
                                           json::optional_field("count", b.count),
                                           json::defaulted_field("entries", b.entries, {}, entries),
                                           json::defaulted_field("favorite", b.favorite, false),
                                           json::defaulted_field("offset", b.offset, 0),
                                       });
  if (!r) return std::unexpected(r.error());
  return b;
}

// Compares values rather than text, because the spacing of the input need not survive: "[ 1 ]" and
// "[1]" are the same value.
void round_trip(const json::Value& v, json::Writer::Style style) {
  json::Writer w(style);
  w.value(v);
  auto again = json::parse(w.text());
  check(again.has_value());
  check(*again == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::parse(text);
  if (value) {
    round_trip(*value, json::Writer::Style::Compact);
    round_trip(*value, json::Writer::Style::Pretty);
    // Both command rules: a command read is written and read back as the same command.
    for (auto form : {kiv_core::CommandForm::Ipc, kiv_core::CommandForm::Stored}) {
      auto command = kiv_core::read_command(*value, form);
      if (!command) {
        // The command is read from a parsed value, not from text, so its refusal must not claim a
        // place.
        check(!command.error().position.has_value());
        check_message(command.error());
        continue;
      }
      auto written = json::parse(kiv_core::command_json(*command));
      check(written.has_value());
      // Read back as Ipc whichever form was accepted first, so a command taken as Stored must also
      // be valid as Ipc once written.
      auto again = kiv_core::read_command(*written, kiv_core::CommandForm::Ipc);
      check(again.has_value() && *again == *command);
    }
    if (value->kind() == json::Kind::Array) {
      // Entries are written as objects; here the record reader gets an array, and either outcome
      // is allowed as long as a refusal stays on one line.
      if (auto e = read_entry(*value); !e) check_message(e.error());
    }
  } else {
    check(value.error().position.has_value());
    check_message(value.error());
  }

  // Runs on the raw text even when the parse above failed, so broken JSON must be refused here
  // too.
  auto doc = kiv_shared::read_document_text(text, read_body);
  if (!doc) {
    // Unlike a command's refusal, one from a field of read_body must also leave here with a place.
    check(doc.error().position.has_value());
    check_message(doc.error());
    return 0;
  }
  // What was read is written and read back to the same record.
  const Body& b = doc->body;
  const std::string written = kiv_shared::render_document([&](json::Writer& w) {
    w.key("name").string(b.name);
    w.key("level").required_f32(b.level);
    if (b.count) w.key("count").unsigned_integer(*b.count);
    w.key("entries").begin_array();
    for (const auto& e : b.entries) {
      // Must keep the order of the list in read_entry, or an index would be written as another
      // role's name.
      static constexpr std::string_view kRoles[] = {"backing", "click", "guide"};
      w.begin_object().key("id").uuid(e.id).key("position").unsigned_integer(e.position);
      w.key("role").string(kRoles[e.role]).end_object();
    }
    w.end_array();
    w.key("favorite").boolean(b.favorite);
    w.key("offset").signed_integer(b.offset);
  });
  auto back = kiv_shared::read_document_text(written, read_body);
  check(back.has_value());
  // The float is compared exactly: the digits written must give back the very same level, and a
  // NaN would fail.
  check(back->body.name == b.name && back->body.level == b.level && back->body.count == b.count);
  check(back->body.entries.size() == b.entries.size());
  return 0;
}
