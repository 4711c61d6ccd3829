// Calls from a page: the program's commands through "ipc", the link opener through "opener".
// Answers may come from any thread; WebKit is only ever touched on the UI thread.
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

#include "desktop/shell/access.hpp"
#include "desktop/shell/gtk/gtk_shell.hpp"
#include "desktop/shell/gtk/handoff.hpp"
#include "shared/log.hpp"

namespace kiv_desktop::shell::gtk {

namespace {

constexpr std::string_view kTarget = "kiv_desktop::shell::ipc";

// Must run on the UI thread. A successful answer reaches the page as a JavaScript string whatever
// its content, so "null" arrives as four characters of text, not as a null value; an error goes
// back as the message of a failed call.
void send_answer(WebKitScriptMessageReply* reply, JSCContext* context, const Answer& answer) {
  if (answer) {
    JSCValue* value = jsc_value_new_string(context, answer->c_str());
    webkit_script_message_reply_return_value(reply, value);
    // The reply does not take over this reference, so it is dropped here.
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
  }
}

// Holds WebKit's reply object and the script context of the message it answers (the answer's
// value must be made in that context). Released on the UI thread wherever the last holder lets go.
struct HeldReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  // Takes a reference of its own on both objects, since an answer may come long after the message
  // handler has returned.
  HeldReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  // A copy would release the same two references twice; sharing goes through shared_ptr instead.
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;
  ~HeldReply() {
    if (on_ui_thread()) {
      release(this->reply, this->context);
      return;
    }
    // Only the two raw pointers travel to the UI thread, because this object is gone before the
    // idle source runs.
    auto* parts = new std::pair<WebKitScriptMessageReply*, JSCContext*>(reply, context);
    handed(parts);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) {
          taken(p);
          // The source has no destroy function, so the callback itself frees the pair.
          std::unique_ptr<std::pair<WebKitScriptMessageReply*, JSCContext*>> held(
              static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(p));
          release(held->first, held->second);
          return G_SOURCE_REMOVE;
        },
        parts, nullptr);
  }

  static void release(WebKitScriptMessageReply* r, JSCContext* c) {
    webkit_script_message_reply_unref(r);
    g_object_unref(c);
  }
};

// Keeps the reply and its context alive while an answer waits in the main loop.
struct PendingAnswer {
  std::shared_ptr<HeldReply> held;
  Answer answer;
};

// Builds the callback that answers one message. On the UI thread it answers at once; from another
// thread it queues the answer and returns before the page has seen it.
Reply reply_for(WebKitScriptMessageReply* reply, JSCValue* message) {
  auto held = std::make_shared<HeldReply>(reply, jsc_value_get_context(message));
  return Reply([held](Answer answer) mutable {
    if (on_ui_thread()) {
      send_answer(held->reply, held->context, answer);
      return;
    }
    // From another thread: the default main context is the UI thread's, and outlives any shell.
    auto* pending = new PendingAnswer{std::move(held), std::move(answer)};
    handed(pending);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) {
          taken(p);
          auto* queued = static_cast<PendingAnswer*>(p);
          send_answer(queued->held->reply, queued->held->context, queued->answer);
          return G_SOURCE_REMOVE;
        },
        pending, [](gpointer p) { delete static_cast<PendingAnswer*>(p); });
  });
}

// Gives nothing for a message that is not an object and for a property that is missing or not a
// string; no value is converted.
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
  // Made outside the try so that the catch blocks can still answer the page.
  Reply reply = reply_for(webkit_reply, message);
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
    // Arguments are passed on as text. Missing ones become "{}", and so do ones sent as an object:
    // {command: "x", args: {a: 1}} calls x with "{}".
    options_.on_invoke(Call{window.label, std::move(*command), args ? std::move(*args) : std::string("{}")},
                       std::move(reply));
  } catch (const std::exception& e) {
    kiv_shared::log::error(kTarget, "a command failed unexpectedly", {{"error", e.what()}});
    reply.reject(e.what());
  } catch (...) {
    kiv_shared::log::error(kTarget, "a command failed unexpectedly");
    reply.reject("the command failed unexpectedly");
  }
}

void GtkShell::handle_open_external(Window& window, JSCValue* message,
                                    WebKitScriptMessageReply* webkit_reply) {
  Reply reply = reply_for(webkit_reply, message);
  try {
    // The window's permission is checked first, so a window without it gets that error whatever
    // page it shows.
    if (auto allowed = check_service(window.label, ShellService::OpenExternal);
        !allowed || !page_is_own(window)) {
      reply.reject(allowed ? std::string("calls are taken only from the program's own pages")
                           : allowed.error());
      return;
    }
    // A message that is not a string leaves this empty and goes through the same address check.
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
      kiv_shared::log::warn(kTarget, "a link could not be opened",
                            {{"address", address}, {"error", opened.error()}});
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
