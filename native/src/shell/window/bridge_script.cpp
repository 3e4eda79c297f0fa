/*
 * Builds the page-side bridge script by placing the launch secret between two fixed halves of
 * JavaScript. The script returns at once in subframes and when the bridge object already exists.
 * Otherwise it defines a non-writable, non-configurable window property holding a frozen object.
 * Its functions post {secret, line} messages to the message handler and turn each reply line into
 * a resolved or rejected promise. listen registers through an invoke of the event plugin and
 * stores the handler under the id it answers, and dispatch, called by the shell, looks handlers up
 * by those ids.
 */
#include "shell/window/backend.hpp"

namespace shell::window {

namespace {

// The object the UI calls the shell through. Calls travel as transport lines, the same
// ones the headless transport reads, with the launch's secret beside them; a reply is a
// transport reply line. An error rejects with the bare value the command answered.
constexpr std::string_view kScriptBefore = R"JS((() => {
  if (window !== window.top || window.__vendrel_internals) return;
  const secret = ")JS";
// The secret is spliced into a JavaScript string literal, so it must hold no quote, backslash or
// line break; the hex secret the window backend makes holds none. postMessage, JSON.stringify and
// JSON.parse are captured once, at document start, so page scripts that later replace them do not
// change the bridge.
constexpr std::string_view kScriptAfter = R"JS(";
  const post = window.webkit.messageHandlers.vendrel.postMessage.bind(window.webkit.messageHandlers.vendrel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  let nextId = 1;
  const toBase64 = (bytes) => {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };
  const invoke = (cmd, args) => {
    const call = { id: nextId++, cmd: String(cmd) };
    if (args instanceof ArrayBuffer) call.bytes = toBase64(new Uint8Array(args));
    else if (ArrayBuffer.isView(args)) call.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else if (args !== undefined) call.args = args;
    return post({ secret, line: stringify(call) }).then((answer) => {
      const reply = parse(answer);
      if (Object.prototype.hasOwnProperty.call(reply, "ok")) return reply.ok;
      throw reply.err;
    });
  };
  const handlers = new Map();
  const listen = (event, handler) => {
    return invoke("plugin:event|listen", { event }).then((eventId) => {
      handlers.set(eventId, handler);
      return () => {
        handlers.delete(eventId);
        return invoke("plugin:event|unlisten", { event, eventId });
      };
    });
  };
  const unlisten = (event, eventId) => {
    handlers.delete(eventId);
    return invoke("plugin:event|unlisten", { event, eventId });
  };
  const dispatch = (message) => {
    for (const id of message.handlers) {
      const handler = handlers.get(id);
      if (handler) handler({ event: message.event, id, payload: message.payload });
    }
  };
  const assetUrl = (path) => "vendrel-asset://localhost/" + encodeURIComponent(String(path));
  Object.defineProperty(window, "__vendrel_internals", {
    value: Object.freeze({ invoke, listen, unlisten, dispatch, assetUrl }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view secret) {
  std::string script;
  // The string is sized once for all three pieces.
  script.reserve(kScriptBefore.size() + secret.size() + kScriptAfter.size());
  script.append(kScriptBefore).append(secret).append(kScriptAfter);
  return script;
}

}  // namespace shell::window
