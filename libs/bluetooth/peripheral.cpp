/*
 * Turns a link state into fixed text, in lower case as a key and capitalised for diagnostics.
 */
#include "bluetooth/peripheral.hpp"

namespace kiv_bluetooth {

std::string_view link_view_key(LinkView link) {
  switch (link) {
    case LinkView::Connecting:
      return "connecting";
    case LinkView::Connected:
      return "connected";
    case LinkView::Reconnecting:
      return "reconnecting";
    case LinkView::Disconnected:
      return "disconnected";
  }
  // Reached only by a value outside the four enumerators; without a default case, compilers can
  // warn when a new one is unhandled.
  return "disconnected";
}

std::string_view link_view_name(LinkView link) {
  switch (link) {
    case LinkView::Connecting:
      return "Connecting";
    case LinkView::Connected:
      return "Connected";
    case LinkView::Reconnecting:
      return "Reconnecting";
    case LinkView::Disconnected:
      return "Disconnected";
  }
  return "Disconnected";
}

}  // namespace kiv_bluetooth
