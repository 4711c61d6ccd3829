/*
 * Turns a mix into its key or display name, and finds a mix by exact key, answering none for an
 * unknown one.
 */
#include "shared/mix.hpp"

namespace kiv_shared {

std::string_view mix_key(Mix mix) { return mix == Mix::Pa ? "pa" : "monitors"; }

std::string_view mix_name(Mix mix) { return mix == Mix::Pa ? "PA" : "Band monitors"; }

std::optional<Mix> parse_mix(std::string_view key) {
  for (auto mix : kMixes)
    if (mix_key(mix) == key) return mix;
  return std::nullopt;
}

}  // namespace kiv_shared
