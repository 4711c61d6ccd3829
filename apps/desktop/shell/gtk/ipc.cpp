// Calls from a page: the program's commands through "ipc", the link opener through "opener".
// Answers may come from any thread; WebKit is only ever touched on the UI thread.
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

#include "desktop/shell/access.hpp"
#include "desktop/shell/gtk/gtk_shell.hpp"
#include "shared/log.hpp"

namespace kiv_desktop::shell::gtk {

namespace {

constexpr std::string_view target = "kiv_desktop::shell::ipc";

// The reply values need a script context of their own; one serves the whole run.
JSCContext* reply_context() {
  static JSCContext* context = jsc_context_new();
  return context;
}

void send_answer(WebKitScriptMessageReply* reply, const Answer& answer) {
  if (answer) {
    JSCValue* value = jsc_value_new_string(reply_context(), answer->c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
  }
}

// Holds WebKit's reply object; released on the UI thread wherever the last holder lets it go.
struct HeldReply {
  WebKitScriptMessageReply* reply;

  explicit HeldReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;
  ~HeldReply() {
    if (on_ui_thread()) {
      webkit_script_message_reply_unref(reply);
    } else {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer r) {
            webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(r));
            return G_SOURCE_REMOVE;
          },
          reply, nullptr);
    }
  }
};

struct PendingAnswer {
  std::shared_ptr<HeldReply> held;
  Answer answer;
};

Reply reply_for(WebKitScriptMessageReply* reply) {
  auto held = std::make_shared<HeldReply>(reply);
  return Reply([held](Answer answer) mutable {
    if (on_ui_thread()) {
      send_answer(held->reply, answer);
      return;
    }
    // From another thread: the default main context is the UI thread's, and outlives any shell.
    auto* pending = new PendingAnswer{std::move(held), std::move(answer)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) {
          auto* queued = static_cast<PendingAnswer*>(p);
          send_answer(queued->held->reply, queued->answer);
          return G_SOURCE_REMOVE;
        },
        pending, [](gpointer p) { delete static_cast<PendingAnswer*>(p); });
  });
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return std::nullopt;
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

}  // namespace

void GtkShell::handle_call(Window& window, JSCValue* message, WebKitScriptMessageReply* webkit_reply) {
  Reply reply = reply_for(webkit_reply);
  try {
    if (!page_is_own(window)) {
      reply.reject("calls are taken only from the program's own pages");
      return;
    }
    auto command = string_property(message, "command");
    auto args = string_property(message, "args");
    if (!command) {
      reply.reject("a call needs a command name");
      return;
    }
    if (!options_.on_invoke) {
      reply.reject("Command " + *command + " not found");
      return;
    }
    options_.on_invoke(Call{window.label, std::move(*command), args ? std::move(*args) : std::string("{}")},
                       std::move(reply));
  } catch (const std::exception& e) {
    kiv_shared::log::error(target, "a command failed unexpectedly", {{"error", e.what()}});
    reply.reject(e.what());
  } catch (...) {
    kiv_shared::log::error(target, "a command failed unexpectedly");
    reply.reject("the command failed unexpectedly");
  }
}

void GtkShell::handle_open_external(Window& window, JSCValue* message, WebKitScriptMessageReply* webkit_reply) {
  Reply reply = reply_for(webkit_reply);
  try {
    if (auto allowed = check_service(window.label, ShellService::OpenExternal); !allowed || !page_is_own(window)) {
      reply.reject(allowed ? std::string("calls are taken only from the program's own pages") : allowed.error());
      return;
    }
    std::string address;
    if (jsc_value_is_string(message)) {
      char* text = jsc_value_to_string(message);
      address = text;
      g_free(text);
    }
    if (auto ok = check_external_address(address); !ok) {
      reply.reject(ok.error());
      return;
    }
    if (auto opened = options_.open_uri(address); !opened) {
      kiv_shared::log::warn(target, "a link could not be opened", {{"address", address}, {"error", opened.error()}});
      reply.reject(opened.error());
      return;
    }
    reply.resolve("null");
  } catch (const std::exception& e) {
    reply.reject(e.what());
  } catch (...) {
    reply.reject("the link could not be opened");
  }
}

}  // namespace kiv_desktop::shell::gtk
