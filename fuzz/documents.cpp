// Fuzzes the library's document readers (show, song, setlist, session snapshot, controller
// bindings, Bluetooth cache) with any bytes. Besides crashes and undefined behaviour it stops when
// a document that was read does not settle: what the writer makes of it must read back and be
// written again byte for byte, and a refusal must carry its place on one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/binding.hpp"
#include "project/bluetooth_cache.hpp"
#include "project/controllers.hpp"
#include "project/session.hpp"
#include "project/setlist_document.hpp"
#include "project/show_document.hpp"
#include "project/song_document.hpp"
#include "shared/document.hpp"

namespace json = kiv_shared::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads `text` as a document with `read_body`; when it reads, `to_model` makes the value the
// writer takes and `write` its text, which must read back and be written to the same bytes.
template <class Read, class ToModel, class Write>
void settle(std::string_view text, Read read_body, ToModel to_model, Write write) {
  auto doc = kiv_shared::read_document_text(text, read_body);
  if (!doc) {
    check(doc.error().position.has_value());
    check(doc.error().to_string().find('\n') == std::string::npos);
    return;
  }
  auto first = to_model(std::move(doc->body));
  if (!first) return;
  const std::string written = write(*first);
  auto again = kiv_shared::read_document_text(written, read_body);
  check(again.has_value());
  auto second = to_model(std::move(again->body));
  check(second.has_value());
  check(write(*second) == written);
}

template <class T>
std::optional<T> keep(T value) {
  return std::optional<T>(std::move(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace kiv_project;
  settle(text, read_show_body, keep<kiv_core::Show>, write_show_document);
  settle(text, read_song_metadata, keep<kiv_core::Song>, write_song_metadata);
  settle(
      text, read_setlist_body,
      [](kiv_core::SetlistFile f) { return keep(kiv_core::Setlist::from_file(std::move(f))); },
      write_setlist_document);
  settle(text, read_session_body, keep<SessionSnapshot>, write_session_document);
  settle(
      text, read_controllers_body,
      [](std::vector<kiv_core::Binding> list) {
        auto map = kiv_core::bindings_from_list(std::move(list));
        return map ? std::optional<kiv_core::BindingMap>(std::move(*map)) : std::nullopt;
      },
      write_controllers_document);
  settle(text, read_bluetooth_cache_body, keep<BluetoothCache>, write_bluetooth_cache_document);
  return 0;
}
