/*
 * Makes, reads and writes UUIDs. New ones take their bytes from the kernel, or from the C++
 * library for whatever the kernel did not deliver.
 */
#include "shared/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace kiv_shared {
namespace {

void fill_random(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it is asked
  // again for the rest.
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  if (got == n) return;
  // The kernel's generator failed (a seccomp sandbox, an ancient kernel): fall back to the C++
  // library's source, which is still unpredictable enough for identities.
  std::random_device rd;
  for (; got < n; ++got) out[got] = static_cast<std::uint8_t>(rd());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  fill_random(u.bytes.data(), u.bytes.size());
  // Keeps the low four random bits: 0xAB becomes 0x4B.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    // i + 1 stays in range: the last group starts at 24, so the last pair is 34 and 35.
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // These count bytes, not characters: 4 bytes are the first 8 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 0x0f]);
  }
  return s;
}

}  // namespace kiv_shared
