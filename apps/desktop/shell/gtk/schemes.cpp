// The "app" scheme (the program's pages, from memory) and the program's other schemes.
#include <libsoup/soup.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/config.hpp"
#include "desktop/shell/gtk/gtk_shell.hpp"
#include "shared/log.hpp"

namespace kiv_desktop::shell::gtk {

namespace {

// Log target for the messages written here.
constexpr std::string_view kTarget = "kiv_desktop::shell::scheme";

// Returns the host part of a URI, or an empty string when the URI does not parse or has no host.
// The host pointer belongs to the parsed GUri, so it is copied into `out` before the unref.
// G_URI_FLAGS_ENCODED leaves percent escapes as they were written.
std::string host_of(const char* uri) {
  std::string out;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return out;
  if (const char* host = g_uri_get_host(parsed)) out = host;
  g_uri_unref(parsed);
  return out;
}

// Common end of every successful answer. It consumes `headers` but not `body`: the response takes
// its own reference to the stream, so the caller still has to drop the one it holds. The views are
// turned into std::string because the C functions need a terminating zero.
void finish(WebKitURISchemeRequest* request, int status, std::string_view reason,
            std::string_view content_type, GInputStream* body, gint64 length, SoupMessageHeaders* headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), std::string(reason).c_str());
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  if (headers) webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// WebKit calls this for each request of the app scheme, and the answer is complete when it
// returns. Exceptions are caught here because they must not unwind through WebKit's C frames.
void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<GtkShell*>(data);
  try {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto host = host_of(webkit_uri_scheme_request_get_uri(request));
    // A missing method counts as GET and a missing path as "/", so the lookup gets no null
    // pointer.
    auto answer = shell.files().answer(method ? method : "GET", host, path ? path : "/");
    // The inflated bytes go to the stream as they are, freed with it.
    const auto length = static_cast<gint64>(answer.body.size());
    // The length was read before this move, which leaves `answer.body` with unspecified contents.
    // The string sits on the heap because the stream may be read after this function has returned.
    auto* owned = new std::string(std::move(answer.body));
    // GBytes points straight into the string's buffer without copying; the lambda deletes the
    // string when the last reference goes.
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes.
    g_bytes_unref(bytes);
    // The type also as a header, so that a page's fetch() sees it as it would over HTTP.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", std::string(answer.content_type).c_str());
    finish(request, answer.status, answer.reason, answer.content_type, body, length, headers);
    g_object_unref(body);
    // An answer other than 200 has still been sent with its own status and body; it is only logged
    // in addition.
    if (answer.status != 200)
      kiv_shared::log::debug(
          kTarget, "a page asked for a file that is not there",
          {{"uri", webkit_uri_scheme_request_get_uri(request)}, {"status", answer.status}});
  } catch (...) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the file could not be served");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

// Turns WebKit's request into the plain structure that handlers receive, with the same fallbacks
// for method and path as serve_app.
SchemeRequest scheme_request(WebKitURISchemeRequest* request) {
  SchemeRequest in;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  in.method = method ? method : "GET";
  in.uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  in.path = path ? path : "/";
  // The header set can be null, which leaves `in.headers` empty. A header that occurs twice yields
  // two entries.
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) in.headers.emplace_back(name, value);
  }
  return in;
}

// Sends a handler's response; serve_custom calls it directly and PendingRequest calls it from the
// UI queue.
void answer(WebKitURISchemeRequest* request, SchemeResponse out) {
  auto* body_copy = new std::string(std::move(out.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body_copy->data(), body_copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body_copy);
  GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", out.content_type.c_str());
  // Appending keeps repeated names: two entries with one name become two headers, where replacing
  // would keep the last alone.
  for (const auto& [name, value] : out.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The length is read from `bytes`, because `out.body` has been moved from. That is why `bytes`
  // is released after this call and not straight after the stream is made.
  finish(request, out.status, out.reason, out.content_type, body, static_cast<gint64>(g_bytes_get_size(bytes)),
         headers);
  g_object_unref(body);
  g_bytes_unref(bytes);
}

// Ends the request with a load error instead of an HTTP status, so the page sees a failed request.
void fail(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request could not be answered");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// One request of an asynchronous scheme, answered once on the UI thread whichever thread answers
// it; a request whose responder is dropped unanswered fails there.
class PendingRequest {
 public:
  // The extra reference keeps the request alive after serve_async returns, until the queued task
  // has finished it.
  PendingRequest(WebKitURISchemeRequest* request, std::shared_ptr<UiQueue> queue)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), queue_(std::move(queue)) {}
  // Runs when the last copy of the responder is gone. An empty optional tells deliver to fail the
  // request.
  ~PendingRequest() {
    if (!answered_) deliver(std::nullopt);
  }
  // A copy would finish and release the same request a second time.
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  // The atomic exchange lets one caller through: if two threads respond at once, the first gets
  // false and delivers, the second gets true and its response is dropped.
  void respond(SchemeResponse response) {
    if (answered_.exchange(true)) return;
    deliver(std::move(response));
  }

 private:
  // Reached once, from respond or else from the destructor. It hands the constructor's reference
  // over to the queued task, which touches the request on the UI thread and captures no `this`, as
  // the object may be gone by then.
  void deliver(std::optional<SchemeResponse> response) {
    WebKitURISchemeRequest* request = request_;
    request_ = nullptr;
    // The queue drops what is posted after the shell has gone; the request's reference then goes
    // with the process.
    queue_->push([request, response = std::move(response)]() mutable {
      try {
        if (response) {
          answer(request, std::move(*response));
        } else {
          fail(request);
        }
      } catch (...) {
        fail(request);
      }
      // Gives back the reference taken in the constructor, after the request has been finished
      // either way.
      g_object_unref(request);
    });
  }

  WebKitURISchemeRequest* request_;
  std::shared_ptr<UiQueue> queue_;
  std::atomic<bool> answered_{false};
};

// WebKit passes a single data pointer to the callback, so this carries both things serve_async
// needs. It owns neither.
struct AsyncScheme {
  AsyncSchemeHandler* handler;
  GtkShell* shell;
};

void serve_async(WebKitURISchemeRequest* request, gpointer data) {
  auto& scheme = *static_cast<AsyncScheme*>(data);
  // Created outside the try, so that a handler that throws, or returns without keeping the
  // responder, still leads to the destructor and a failed request.
  auto pending = std::make_shared<PendingRequest>(request, scheme.shell->queue());
  try {
    (*scheme.handler)(scheme_request(request), [pending](SchemeResponse response) { pending->respond(std::move(response)); });
  } catch (...) {
    // The pending request fails when its last holder lets go.
  }
}

// Synchronous counterpart of serve_async: the handler's return value is the answer, and a throw
// becomes a load error.
void serve_custom(WebKitURISchemeRequest* request, gpointer data) {
  auto& handler = *static_cast<SchemeHandler*>(data);
  try {
    answer(request, handler(scheme_request(request)));
  } catch (...) {
    fail(request);
  }
}

// "Secure" keeps WebKit from treating the scheme as mixed content on secure pages; "CORS enabled"
// lets pages of another origin request it, subject to the CORS checks.
void register_flags(WebKitWebContext* context, const char* scheme) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
}

}  // namespace

// The shell is passed without a destroy function, so it must outlive the context's use of the
// scheme.
void register_app_scheme(WebKitWebContext* context, GtkShell& shell) {
  std::string scheme(app_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_app, &shell, nullptr);
  register_flags(context, scheme.c_str());
}

void register_async_scheme(WebKitWebContext* context, const std::string& scheme, AsyncSchemeHandler* handler,
                           GtkShell& shell) {
  // WebKit owns this small structure and frees it through the lambda below. The handler and the
  // shell it points to stay the caller's and must live as long as the scheme can be requested.
  auto* registered = new AsyncScheme{handler, &shell};
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_async, registered,
                                         [](gpointer p) { delete static_cast<AsyncScheme*>(p); });
  register_flags(context, scheme.c_str());
}

// `handler` is used in place for each request, so the caller must keep it alive and at the same
// address.
void register_custom_scheme(WebKitWebContext* context, const std::string& scheme, SchemeHandler* handler) {
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_custom, handler, nullptr);
  register_flags(context, scheme.c_str());
}

}  // namespace kiv_desktop::shell::gtk
