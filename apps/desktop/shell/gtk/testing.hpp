// Reaching the GTK objects behind a shell, for the shell's own tests only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "desktop/shell/shell.hpp"

namespace kiv_desktop::shell::gtk::testing {

// The web view and the GtkWindow of the window labelled `label`, or null.
WebKitWebView* web_view(Shell& shell, std::string_view label);
GtkWidget* window_widget(Shell& shell, std::string_view label);

}  // namespace kiv_desktop::shell::gtk::testing
