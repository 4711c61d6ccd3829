#include "bluetooth/ble_platform.hpp"

namespace kiv_bluetooth {

std::string took_too_long(std::string_view what, std::chrono::milliseconds bound) {
  std::string out(what);
  out += " took longer than ";
  if (bound.count() % 1000 == 0) {
    out += std::to_string(bound.count() / 1000) + " s";
  } else {
    out += std::to_string(bound.count()) + " ms";
  }
  return out;
}

}  // namespace kiv_bluetooth
