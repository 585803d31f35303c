// The scripts of the bridge. The page's world only ever sees DOM events with
// text in them; the message handler is reachable from the bridge's own world,
// which only these scripts use, and only in the top frame.
#include "common/json.hpp"
#include "common/webview/internal.hpp"

namespace common::webview {

// A call gets a number, parks its resolve and reject under it in pending and leaves as a
// __shell_call event. The __shell_reply event with the same id settles it once, since the entry is
// deleted first. A reply with an unknown id is ignored.
std::string PageBridgeScript(const std::vector<std::string>& names) {
    // The names go into the script as JSON, which doubles as a JavaScript array literal, so quotes
    // in a name cannot end the string early. "a.b.c" becomes the function go.a.b.c. go.shell is
    // assigned after that loop and replaces a binding group called "shell".
    Json list = Json::array();
    for (const auto& name : names) list.push_back(name);
    return R"JS((() => {
  if (window.go) return;
  const names = )JS" + DumpJson(list) +
           R"JS(;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  document.addEventListener('__shell_reply', (event) => {
    let message;
    try { message = JSON.parse(String(event.detail)); } catch (_) { return; }
    const waiting = pending.get(message.id);
    if (!waiting) return;
    pending.delete(message.id);
    if (typeof message.error === 'string') waiting.reject(new Error(message.error));
    else waiting.resolve(message.result);
  });
  document.addEventListener('__shell_event', (event) => {
    let message;
    try { message = JSON.parse(String(event.detail)); } catch (_) { return; }
    for (const listener of [...(listeners.get(message.name) || [])]) {
      try { listener(...(message.args || [])); } catch (error) { console.error(error); }
    }
  });
  const call = (name, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, {resolve, reject});
    document.dispatchEvent(new CustomEvent('__shell_call', {detail: JSON.stringify({id, name, args})}));
  });
  const go = {};
  for (const name of names) {
    const parts = name.split('.');
    let node = go;
    for (const part of parts.slice(0, -1)) node = node[part] = node[part] || {};
    node[parts[parts.length - 1]] = (...args) => call(name, args);
  }
  go.shell = {
    on(name, listener) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(listener);
      return () => listeners.get(name).delete(listener);
    },
    openURL(url) { return call('shell.openURL', [String(url)]); },
  };
  Object.defineProperty(window, 'go', {value: go, writable: false, configurable: false});
})();)JS";
}

// Carries each __shell_call to the native handler and its answer back as __shell_reply. The id is
// parsed out beforehand so that a rejected post still reaches the right promise. View::Emit calls
// __shellDeliver, which exists only in the world this script runs in.
std::string RelayScript() {
    return R"JS((() => {
  const handler = window.webkit.messageHandlers.__shellBridge;
  document.addEventListener('__shell_call', (event) => {
    const text = String(event.detail);
    let id = 0;
    try { id = JSON.parse(text).id; } catch (_) { return; }
    handler.postMessage(text).then(
      (reply) => document.dispatchEvent(new CustomEvent('__shell_reply', {detail: String(reply)})),
      (error) => document.dispatchEvent(new CustomEvent('__shell_reply',
          {detail: JSON.stringify({id, error: String(error && error.message || error)})})));
  });
  window.__shellDeliver = (text) => document.dispatchEvent(new CustomEvent('__shell_event', {detail: text}));
})();)JS";
}

}  // namespace common::webview
