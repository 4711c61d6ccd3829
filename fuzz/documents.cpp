// Fuzzes the library's document readers (show, song, setlist, session snapshot, controller
// bindings, Bluetooth cache, stage devices) with any bytes. Besides crashes and undefined behaviour it stops
// when a document that was read does not settle: what the writer makes of it must read back and be written
// again byte for byte, and a refusal must carry its place on one line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/binding.hpp"
#include "project/bluetooth_cache.hpp"
#include "project/controllers.hpp"
#include "project/devices.hpp"
#include "project/session.hpp"
#include "project/setlist_document.hpp"
#include "project/show_document.hpp"
#include "project/song_document.hpp"
#include "shared/document.hpp"
#include "scratch_folder.hpp"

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

// devices.json is read from its library folder, where its signals' byte files stand beside it, so
// it settles on disk: one private folder for the whole run, removed at exit.
const std::filesystem::path& devices_root() {
  static const teska_fuzz::ScratchFolder root(teska_fuzz::temp_base());
  return root.path();
}

void settle_devices(std::string_view text) {
  // What is no document at all fails on disk as it fails here: only documents go to the disk.
  if (!kiv_shared::parse_document_envelope(text)) return;
  const auto file = devices_root() / "devices.json";
  const auto put = [&file](std::string_view bytes) {
    // A new file each time: rewriting one in place makes some file systems flush it on close.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    check(static_cast<bool>(out.flush()));
  };
  put(text);
  auto first = kiv_project::read_devices(devices_root());
  if (!first) {
    check(first.error().text().find('\n') == std::string::npos);
    return;
  }
  const std::string written = kiv_project::write_devices_document(*first);
  put(written);
  auto again = kiv_project::read_devices(devices_root());
  check(again.has_value());
  check(kiv_project::write_devices_document(*again) == written);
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
  settle_devices(text);
  return 0;
}
