/*
 * Gives commands and their sources their names, a command's coming from the kName of whichever
 * record the variant holds.
 */
#include "core/command.hpp"

namespace kiv_core {

std::string_view command_name(const Command& command) {
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::kName; }, command);
}

std::string_view CommandSource::name() const {
  switch (kind) {
    case Kind::Ui:
      return "Ui";
    case Kind::Midi:
      return "Midi";
    case Kind::Plugin:
      return "Plugin";
    case Kind::Recovery:
      return "Recovery";
    case Kind::Internal:
      return "Internal";
  }
  // A value outside the enumeration is named as Ui.
  return "Ui";
}

}  // namespace kiv_core
