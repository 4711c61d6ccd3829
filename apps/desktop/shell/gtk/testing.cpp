/*
 * Looks a window up by its label after a checked cast to GtkShell, so another kind of shell and an
 * unknown label both give null instead of failing.
 */
#include "desktop/shell/gtk/testing.hpp"

#include "desktop/shell/gtk/gtk_shell.hpp"

namespace kiv_desktop::shell::gtk::testing {

WebKitWebView* web_view(Shell& shell, std::string_view label) {
  auto* impl = dynamic_cast<GtkShell*>(&shell);
  auto* w = impl ? impl->find(label) : nullptr;
  return w ? w->view : nullptr;
}

GtkWidget* window_widget(Shell& shell, std::string_view label) {
  auto* impl = dynamic_cast<GtkShell*>(&shell);
  auto* w = impl ? impl->find(label) : nullptr;
  return w ? w->widget : nullptr;
}

}  // namespace kiv_desktop::shell::gtk::testing
