/*
 * Turns the Show Mode flag, read once per check, into leave or refusal for an edit; the refusal
 * owns a copy of the operation's name.
 */
#include "core/lockdown.hpp"

#include <string>

#include "shared/log.hpp"

namespace kiv_core {

namespace {
constexpr std::string_view kTarget = "kiv_core::lockdown";
}

std::expected<void, CommandRefusal> Lockdown::check(std::string_view operation) const {
  if (!is_locked()) return {};
  kiv_shared::log::warn(kTarget, "refused: Show Mode is active", {{"operation", operation}});
  return std::unexpected(CommandRefusal{CommandRefusal::ShowModeLocked{std::string(operation)}});
}

}  // namespace kiv_core
