/*
 * Builds the scripts and texts that pass between the native shell and its pages, and sorts and
 * decodes page URIs. A page's invoke posts a name and a body over the channel; reply_envelope
 * wraps the native answer, and the page unwraps it to resolve or reject its promise. Events go the
 * other way: deliver_event_script quotes the name and the payload as script literals, and the page
 * parses the payload and calls its listeners. The functions keep no state between calls.
 */
#include "platform/linux/webview_bridge.hpp"

#include <cstdio>

namespace qv::platform::webview {
namespace {

// Runs at document start in the top frame of every webview. The native side
// answers each call with the text of {"ok":VALUE} or {"err":VALUE}, so the
// page gets the exact JSON value of an error (usually a sentence), not an
// Error object made from it.
constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  if (window.__QV__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.@CHANNEL@ : undefined;
  const listeners = new Map();

  function toBase64(view) {
    const bytes = new Uint8Array(view.buffer || view, view.byteOffset || 0,
                                 view.byteLength);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function invoke(name, args) {
    name = String(name);
    if (!channel) {
      return Promise.reject('The command channel is not open in this window');
    }
    let message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message = { n: name, r: true, b: toBase64(args) };
      } else {
        const body = JSON.stringify(args === undefined ? {} : args);
        message = { n: name, r: false, b: body === undefined ? 'null' : body };
      }
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return channel.postMessage(message).then(function (text) {
      const envelope = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(envelope, 'err')) throw envelope.err;
      return envelope.ok;
    }, function (e) {
      throw String(e && e.message ? e.message : e);
    });
  }

  function listen(event, callback) {
    if (typeof callback !== 'function') throw new TypeError('listen needs a callback');
    event = String(event);
    let set = listeners.get(event);
    if (!set) listeners.set(event, set = new Set());
    const entry = { callback: callback };
    set.add(entry);
    return function unlisten() { set.delete(entry); };
  }

  function deliver(event, payloadText) {
    let payload = null;
    try { payload = JSON.parse(payloadText); } catch (e) { /* not JSON: null */ }
    for (const key of [event, '*']) {
      const set = listeners.get(key);
      if (!set) continue;
      for (const entry of Array.from(set)) {
        try { entry.callback({ event: event, payload: payload }); }
        catch (e) { console.error('[qv] listener of ' + event + ' failed:', e); }
      }
    }
  }

  Object.defineProperty(window, '__QV__', {
    value: Object.freeze({ invoke: invoke, listen: listen, ipc: !!channel, __deliver: deliver }),
    writable: false, enumerable: false, configurable: false,
  });
})();
)JS";

}  // namespace

std::string bridge_script() {
    std::string s(kBridge);
    const std::string_view marker = "@CHANNEL@";
    // The marker must stay in the script: without it find gives npos and replace throws. Filled
    // in, the page reads handlers.qvIpc.
    auto at = s.find(marker);
    s.replace(at, marker.size(), kChannel);
    return s;
}

// Escapes what could end the literal, its line or the script element around it. Bytes from 0x80 up
// pass through unchanged except for the two line separators, so UTF-8 text stays UTF-8.
std::string js_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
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
            case '<':
                out += "\\x3c";
                break;  // never "</script>" in a script
            default:
                // Two digits are written each time, so byte 0x01 followed by the letter a gives
                // \x01a and the letter can't be taken for part of the escape.
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else if (c == 0xe2 && i + 2 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                            static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
                    // U+2028 / U+2029 end a line in older script parsers.
                    out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
                    // Skips two of the three bytes just replaced; the loop's own step skips the
                    // other.
                    i += 2;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string json_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

std::string deliver_event_script(std::string_view event, std::string_view payload_json) {
    // The && makes the script do nothing in a page without the bridge. The payload travels as
    // quoted text: event "a" with {"x":1} calls __deliver("a","{\"x\":1}").
    std::string s = "window.__QV__&&window.__QV__.__deliver(";
    s += js_string_literal(event);
    s += ',';
    s += js_string_literal(payload_json);
    s += ");";
    return s;
}

std::string reply_envelope(bool ok, std::string_view json) {
    std::string s = ok ? "{\"ok\":" : "{\"err\":";
    // The value goes in as it stands, so it must be valid JSON already. An empty one becomes null,
    // which keeps the envelope parseable: {"ok":null}.
    s.append(json.empty() ? std::string_view("null") : json);
    s.push_back('}');
    return s;
}

bool is_own_page(std::string_view uri) {
    const std::string prefix = std::string(kOrigin) + "/";
    return uri.substr(0, prefix.size()) == prefix;
}

std::string asset_path_of(std::string_view uri) {
    const std::string_view origin = kOrigin;
    if (uri.substr(0, origin.size()) != origin) return {};
    std::string_view rest = uri.substr(origin.size());
    if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return {};
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path;
    path.reserve(rest.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // Decodes in one pass: "/a%20b" becomes "/a b", as 2 * 16 + 0 is 32, and "%2541" becomes
        // "%41" and no further. A '%' without two hex digits behind it is kept as a plain
        // character.
        if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 &&
            hex(rest[i + 2]) >= 0) {
            const char c = static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
            // A decoded zero byte makes the whole URI yield nothing, like one that is not ours.
            if (c == '\0') return {};
            path.push_back(c);
            i += 2;
        } else {
            path.push_back(rest[i]);
        }
    }
    if (path.empty() || path == "/") return "/index.html";
    return path;
}

}  // namespace qv::platform::webview
