/*
 * Supplies the script that gives a page its window.__QEL__ object, and the hash source that lets a
 * policy admit a script. In the page, each call gets a number and a pending promise, is posted as
 * JSON with id, cmd and args, and is settled when __reply is called with that number. Events
 * arrive through __emit and go to the listeners registered under that name. The script also turns
 * mouse presses on marked regions into window dragging or maximize toggling.
 */
#include "qel/shell/page_bridge.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <nlohmann/json.hpp>

namespace qel::shell {

namespace {
// Kept free of any page-controlled data: the label is passed in as a JSON literal.
constexpr std::string_view kBridge = R"JS((function (label) {
  "use strict";
  if (window.__QEL__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qel;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      const id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        handler.postMessage(JSON.stringify({ id: id, cmd: String(command), args: args === undefined ? {} : args }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function reply(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }

  function emit(event, payload) {
    listeners.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try { entry.handler({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); }
    });
  }

  function listen(event, handlerFn) {
    const name = String(event);
    const id = nextListener++;
    listeners.set(id, { event: name, handler: handlerFn });
    return invoke("plugin:event|listen", { event: name, handler: id }).then(function () {
      return function unlisten() {
        if (!listeners.delete(id)) return;
        invoke("plugin:event|unlisten", { event: name, eventId: id }).catch(function () {});
      };
    }, function (error) {
      listeners.delete(id);
      throw error;
    });
  }

  function own(command) {
    return function () { return invoke("plugin:window|" + command, { label: label }).then(function () {}); };
  }

  const api = {
    invoke: invoke,
    listen: listen,
    window: {
      label: label,
      minimize: own("minimize"),
      hide: own("hide"),
      close: own("close"),
      startDragging: own("start_dragging"),
      toggleMaximize: own("internal_toggle_maximize"),
    },
  };
  Object.defineProperty(api, "__reply", { value: reply });
  Object.defineProperty(api, "__emit", { value: emit });
  Object.freeze(api.window);
  Object.defineProperty(window, "__QEL__", { value: Object.freeze(api), writable: false, configurable: false });

  const INTERACTIVE = "a,button,input,select,textarea,label,summary,[contenteditable]:not([contenteditable=false])";
  const ROLES = ["button", "link", "menuitem", "tab", "checkbox", "radio", "switch", "option"];
  function interactive(el) {
    if (el.matches(INTERACTIVE)) return true;
    const tab = el.getAttribute("tabindex");
    if (tab !== null && tab !== "-1") return true;
    const role = el.getAttribute("role");
    return role !== null && ROLES.indexOf(role) >= 0;
  }

  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || (e.detail !== 1 && e.detail !== 2)) return;
    let drag = false;
    for (let el = e.target; el && el.nodeType === 1; el = el.parentElement) {
      const marker = el.getAttribute("data-qel-drag-region");
      if (marker === null) {
        if (interactive(el)) return;
        continue;
      }
      if (marker === "false") return;
      if (marker === "deep") { drag = true; break; }
      if (marker === "" || marker === "true") { drag = el === e.target; break; }
      return;
    }
    if (!drag) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    (e.detail === 2 ? api.window.toggleMaximize() : api.window.startDragging()).catch(function (err) {
      console.error(err);
    });
  }, true);
}))JS";
}  // namespace

// This is a bare function expression that does nothing until it is called with a label. It returns
// early if __QEL__ exists, so running it twice leaves the pending calls intact. A listener is
// stored before the listen call is sent, so an event arriving before the reply is not lost, and it
// is removed again if that call fails.
std::string_view page_bridge_source() { return kBridge; }

// Appends the call, so label main ends the script with ("main");. JSON quoting keeps quotes and
// backslashes in a label from ending the literal. The label must be valid UTF-8, as dump throws
// otherwise. For drag regions, the nearest marked ancestor decides: "deep" covers everything
// inside it, an empty or "true" marker covers presses on the element itself, and an unmarked
// interactive element met first stops the drag.
std::string page_bridge_script(std::string_view label) {
  return std::string(kBridge) + "(" + nlohmann::json(std::string(label)).dump() + ");";
}

// The hash covers the exact bytes, so pass the script precisely as the page will contain it. One
// changed space gives another hash and the browser refuses the script. The quotes are part of the
// source expression.
std::string csp_hash_source(std::string_view script) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest.data());
  // The 32 digest bytes encode to 44 characters plus a terminating NUL, which fits in 64. The
  // returned length leaves out the NUL.
  std::array<unsigned char, 64> b64{};
  int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" +
         std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n)) + "'";
}

}  // namespace qel::shell
