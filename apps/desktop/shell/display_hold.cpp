/*
 * Words the message for a display that gave no answer in time; a bound of 30000 ms reads "30 s",
 * 1500 ms stays "1500 ms".
 */
#include "desktop/shell/display_hold.hpp"

namespace kiv_desktop::shell {

std::string display_did_not_answer(const DisplayWait& wait, std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  const std::string within = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "the display " + wait.display + " did not answer within " + within;
}

}  // namespace kiv_desktop::shell
