/*
 * Turns the displays' optional models into names, using the 1-based place in the whole list
 * wherever a model is absent, empty or shared: {A, none, A} gives "A (1)", "Display 2", "A (3)".
 */
#include "desktop/shell/displays.hpp"

#include <algorithm>

namespace kiv_desktop::shell {

std::vector<std::string> display_names(const std::vector<std::optional<std::string>>& models) {
  std::vector<std::string> names;
  names.reserve(models.size());
  for (std::size_t i = 0; i < models.size(); ++i) {
    const auto position = std::to_string(i + 1);
    const auto& model = models[i];
    if (!model || model->empty()) {
      names.push_back("Display " + position);
    } else if (std::count(models.begin(), models.end(), model) > 1) {
      names.push_back(*model + " (" + position + ")");
    } else {
      names.push_back(*model);
    }
  }
  return names;
}

}  // namespace kiv_desktop::shell
