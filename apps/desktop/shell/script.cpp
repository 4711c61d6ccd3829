/*
 * Builds the JavaScript that connects pages with the shell: one script that is injected into a
 * page and sets up its interface object, and short scripts that deliver events to it. Values from
 * the program enter the source only through json_quote, so they stay string literals. An injected
 * script that finds the object already present stops at once, and an event script does nothing
 * where the object is absent. Events end in the object's `emit`, which walks a copy of the
 * listeners, so that a handler may remove itself while being called.
 */
#include "desktop/shell/script.hpp"

#include <cstdio>

namespace kiv_desktop::shell {

// Works byte by byte and escapes what would end or break the literal; other bytes, multi-byte
// UTF-8 included, are copied as they are.
std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass the
    // `c < 0x20` test below.
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Escaped only directly after "<": "</script>" becomes "<\/script>", while "a/b" stays as it
      // is. Both forms read back as the same text.
      case '/':
        // "</script>" inside a literal must not end an enclosing script element.
        out += (i > 0 && text[i - 1] == '<') ? "\\/" : "/";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
          // U+2028 and U+2029 end a line in older script engines.
          out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          // The character takes three bytes, such as e2 80 a8; the loop's own step skips the first
          // and this skips the other two.
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Kept free of page-visible state other than the one frozen object; the promise plumbing unwraps
// WebKit's error objects so that a page sees the program's message as a plain string.
constexpr std::string_view script_body = R"JS((() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__TESKA_SHELL__")) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const post = (name, message) => {
    const handler = handlers && handlers[name];
    if (!handler) return Promise.reject("the shell is not reachable from this page");
    try {
      return Promise.resolve(handler.postMessage(message));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const plain = (e) => {
    if (typeof e === "string") return e;
    if (e && typeof e === "object" && "message" in e) return String(e.message);
    return String(e);
  };
  const listeners = new Map();
  const shell = {
    label: __LABEL__,
    shell: Object.freeze({ name: "WebKitGTK", version: __VERSION__ }),
    mediaBase: __MEDIA__,
    invoke(command, args) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(plain(e));
      }
      return post("ipc", { command: String(command), args: text }).then(
        (answer) => {
          if (answer === undefined || answer === null || answer === "") return null;
          try {
            return JSON.parse(answer);
          } catch (e) {
            throw "the answer to " + String(command) + " is not JSON: " + plain(e);
          }
        },
        (e) => {
          throw plain(e);
        });
    },
    listen(event, handler) {
      const name = String(event);
      if (typeof handler !== "function") return Promise.reject("listen needs a function");
      const entry = { handler };
      let set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
      }
      set.add(entry);
      return Promise.resolve(() => {
        const current = listeners.get(name);
        if (!current) return;
        current.delete(entry);
        if (current.size === 0) listeners.delete(name);
      });
    },
    emit(event, payload) {
      const set = listeners.get(String(event));
      if (!set) return;
      for (const entry of Array.from(set)) {
        try {
          entry.handler(payload);
        } catch (e) {
          console.error(e);
        }
      }
    },
    openExternal(url) {
      return post("opener", String(url)).then(
        () => undefined,
        (e) => {
          throw plain(e);
        });
    },
  };
  Object.defineProperty(window, "__TESKA_SHELL__", {
    value: Object.freeze(shell),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

// The search goes on behind the inserted text, so a replacement that contains `what` is not
// replaced again and the loop ends. `what` must not be empty, since an empty text is found at
// every position.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

// The placeholders stand in the script without quotes, because json_quote supplies them: the label
// main turns `label: __LABEL__` into `label: "main"`.
std::string injected_script(std::string_view label, std::string_view shell_version,
                            std::string_view media_base) {
  std::string script(script_body);
  replace_all(script, "__LABEL__", json_quote(label));
  replace_all(script, "__VERSION__", json_quote(shell_version));
  replace_all(script, "__MEDIA__", json_quote(media_base));
  return script;
}

// The payload is quoted a second time as a string: for the event x and the payload [1,2] the call
// reads s.emit("x", JSON.parse("[1,2]")).
std::string event_script(std::string_view event, std::string_view payload_json) {
  std::string script = "(() => { const s = window.__TESKA_SHELL__; if (!s) return; s.emit(";
  script += json_quote(event);
  script += ", JSON.parse(";
  // An empty payload is sent as null, because JSON.parse would throw on an empty string.
  script += json_quote(payload_json.empty() ? std::string_view("null") : payload_json);
  script += ")); })();";
  return script;
}

// Each payload becomes one string in an array that the page loops over: the payloads 1 and an
// empty one give ["1", "null"]. The parse sits in a try within the loop, so a bad payload skips
// only itself. With no payloads the loop runs over an empty array.
std::string events_script(std::string_view event, std::span<const std::string> payloads_json) {
  std::string script = "(() => { const s = window.__TESKA_SHELL__; if (!s) return; for (const p of [";
  for (std::size_t i = 0; i < payloads_json.size(); ++i) {
    if (i) script += ", ";
    script += json_quote(payloads_json[i].empty() ? std::string_view("null") : payloads_json[i]);
  }
  script += "]) { let v; try { v = JSON.parse(p); } catch (e) { console.error(e); continue; } s.emit(";
  script += json_quote(event);
  script += ", v); } })();";
  return script;
}

}  // namespace kiv_desktop::shell
