/*
 * Covers the bytes of a device signal on their way in and out: formatting as hex, reading typed
 * hex, and reading a file by its extension. A last test covers the list that keeps the signals.
 * Refusals are checked by their full message for typed text and by their kind for files.
 */
#include "core/devices.hpp"

#include <gtest/gtest.h>

using namespace kiv_core;
using Kind = SignalBytesError::Kind;

TEST(SignalHex, FormatsSixteenBytesALine) {
  EXPECT_EQ(format_hex({0x0A, 0xFF, 0x00}), "0a ff 00");
  EXPECT_EQ(format_hex({}), "");
  // One byte more than a line holds: the break replaces the space between bytes 16 and 17, and
  // nothing trails the last byte.
  Bytes seventeen(17, 0x11);
  EXPECT_EQ(format_hex(seventeen), "11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11\n11");
}

TEST(SignalHex, ReadsWhatTheMusicianTypes) {
  // Digits are paired after the separators are dropped, so \"1 2\" is the single byte 0x12 and not
  // two bytes.
  const struct {
    std::string_view text;
    Bytes bytes;
  } cases[] = {
      {"0A 1b:2C-3d,4e\tff", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0xff}},
      {"0x0a 0X0B", {0x0a, 0x0b}},
      {"1 2", {0x12}},
      {"0x01,0x02", {0x01, 0x02}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex(c.text).value(), c.bytes) << c.text;
}

TEST(SignalHex, RefusesWithTheFirstFault) {
  // Characters count from one. In \"0x0a0x0b\" the second prefix does not start a new group, so
  // its x, the sixth character, is the fault. The é counts as one character although it takes two
  // bytes in UTF-8.
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"0x0a0x0b", "\"x\" at character 6 is not a hex digit"},
      {"abc", "the hex has an odd number of digits (3); every byte needs two"},
      {"0", "the hex has an odd number of digits (1); every byte needs two"},
      {"", "there are no bytes to send"},
      {" ,-:", "there are no bytes to send"},
      {"0x", "there are no bytes to send"},
      {"12 g4", "\"g\" at character 4 is not a hex digit"},
      {"ab \u00e9", "\"\u00e9\" at character 4 is not a hex digit"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex(c.text).error().message(), c.message) << c.text;
}

TEST(SignalHex, FileContentsByExtension) {
  const Bytes raw{0x00, 0xff, 0x80};
  EXPECT_EQ(signal_bytes_from_file(raw, "BIN").value(), raw);
  EXPECT_EQ(signal_bytes_from_file(raw, "Bin").value(), raw);
  EXPECT_EQ(signal_bytes_from_file({}, "bin").error().kind, Kind::EmptyFile);
  // The same bytes that pass as bin are refused here, since 0xff cannot occur in UTF-8 text.
  EXPECT_EQ(signal_bytes_from_file(raw, "hex").error().kind, Kind::NotText);
  EXPECT_EQ(signal_bytes_from_file(Bytes{'0', '1', ' ', '0', '2'}, "txt").value(), (Bytes{1, 2}));
  // A file without an extension is read as hex text too.
  EXPECT_EQ(signal_bytes_from_file(Bytes{'z'}, std::nullopt).error().kind, Kind::NotHexDigit);
}

TEST(SignalList, UpsertReplacesInPlaceOrAppends) {
  auto make = [](std::string name, kiv_shared::SignalId id) {
    Signal s;
    s.id = id;
    s.name = std::move(name);
    s.bytes = {1};
    return s;
  };
  const auto a = kiv_shared::SignalId::generate(), b = kiv_shared::SignalId::generate();
  SignalList list;
  list.upsert(make("a", a));
  list.upsert(make("b", b));
  // The id alone decides the match: the new name takes the first place and b keeps the second.
  EXPECT_EQ(list.upsert(make("a2", a)), a);
  ASSERT_EQ(list.signals.size(), 2u);
  EXPECT_EQ(list.signals[0].name, "a2");
  EXPECT_EQ(list.signals[1].name, "b");
}
