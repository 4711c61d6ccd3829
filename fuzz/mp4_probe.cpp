// Fuzzes the MP4 header probe with any bytes as a file's content: the top-level walk, the
// in-memory walk of "moov", and the frame rate of a sample table. Besides crashes and undefined
// behaviour it stops on a broken promise: a shape with a size of 0, a frame rate that is not a
// reduced fraction, a codec that is not four printable characters, or a box outside its parent.
#include "shared/mp4_probe.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <span>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class Memory final : public kiv_shared::Mp4Source {
 public:
  explicit Memory(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::uint64_t, std::string> length() override { return bytes_.size(); }
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> into) override {
    if (offset >= bytes_.size()) return std::size_t{0};
    const auto n = std::min<std::size_t>(into.size(), bytes_.size() - static_cast<std::size_t>(offset));
    std::memcpy(into.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

void check_shape(const std::expected<kiv_shared::VideoShape, kiv_shared::Mp4ProbeError>& shape) {
  if (!shape) {
    check(!shape.error().text().empty());
    return;
  }
  check(shape->width.value_or(0) >= 1 && shape->height.value_or(0) >= 1);
  if (shape->frame_rate) {
    const auto& r = *shape->frame_rate;
    check(r.frames > 0 && r.seconds > 0 && std::gcd(r.frames, r.seconds) == 1);
  }
  if (shape->codec) {
    check(shape->codec->size() == 4);
    for (unsigned char c : *shape->codec) check(c >= 33 && c <= 126);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  Memory file(bytes);
  check_shape(kiv_shared::probe_mp4(file));
  check_shape(kiv_shared::parse_moov(bytes));
  for (const auto& box : kiv_shared::list_boxes(bytes))
    check(box.payload.data() >= data && box.payload.data() + box.payload.size() <= data + size);
  const std::uint32_t timescale = size >= 4 ? (std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 |
                                               std::uint32_t{data[2]} << 8 | data[3])
                                            : 30000;
  if (auto rate = kiv_shared::frame_rate_from_stts(bytes, timescale))
    check(rate->frames > 0 && rate->seconds > 0 && std::gcd(rate->frames, rate->seconds) == 1);
  return 0;
}
