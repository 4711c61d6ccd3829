// Diagnostic forms of the Bluetooth side's records, each field in declaration order, for logs and
// test failures only: nothing parses them, and outside text in them is escaped.
#pragma once

#include <string>

#include "bluetooth/characteristics.hpp"
#include "bluetooth/lead.hpp"
#include "core/devices.hpp"

namespace kiv_bluetooth {

std::string debug_form(const kiv_core::Signal& signal);
std::string debug_form(const kiv_core::Device& device);
std::string debug_form(const CharacteristicInfo& info);
std::string debug_form(const LeadEstimator& leads);
// Quoted, with control characters, quotes and backslashes escaped.
std::string debug_text(std::string_view text);

}  // namespace kiv_bluetooth
