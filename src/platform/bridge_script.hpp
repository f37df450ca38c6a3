#pragma once

#include <string>
#include <string_view>

namespace orvane::platform {

/// The part of the script injected into the page's top frame, before any of its own
/// scripts, that every system shares: `installBridge(send)` defines the page's one way
/// to the native side, `window.__orvane`, the event delivery `window.__orvaneDeliver`,
/// and the shell's handling of drag regions and dropped files. `send(message)` is the
/// system's transport: it posts one message and returns a promise of the reply's text.
/// bridge_script() wraps it with the transport.
///
/// Every message to the native side is JSON text; replies come back as JSON text too,
/// because a web view's script values would not keep the order of an object's members.
inline constexpr std::string_view kBridgeCore = R"js(
const installBridge = (send) => {
  if (window.__orvane) {
    return;
  }
  const call = (message) =>
    send(message).then((text) => {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, 'ok')) {
        return reply.ok;
      }
      throw reply.err;
    });

  const listeners = new Map();
  const deliver = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers || handlers.size === 0) {
      return;
    }
    const value = JSON.parse(payload);
    for (const h of [...handlers]) {
      try {
        h(value);
      } catch (error) {
        console.error(error);
      }
    }
  };
  const listen = async (event, h) => {
    if (typeof h !== 'function') {
      throw 'listen needs a function';
    }
    const name = String(event);
    if (!listeners.has(name)) {
      listeners.set(name, new Set());
    }
    const entry = (value) => h(value);
    listeners.get(name).add(entry);
    return () => {
      listeners.get(name).delete(entry);
    };
  };

  const nothing = () => undefined;
  const shell = Object.freeze({
    invoke: (command, args) =>
      call({ op: 'invoke', command: String(command), args: JSON.stringify(args === undefined || args === null ? {} : args) }),
    listen,
    window: Object.freeze({
      show: () => call({ op: 'show' }).then(nothing),
      minimize: () => call({ op: 'minimize' }).then(nothing),
      close: () => call({ op: 'close' }).then(nothing),
    }),
    pickFolder: (start) => call({ op: 'pick_folder', start: typeof start === 'string' ? start : '' }),
  });
  const fixed = { enumerable: false, writable: false, configurable: false };
  Object.defineProperty(window, '__orvane', { ...fixed, value: shell });
  Object.defineProperty(window, '__orvaneDeliver', { ...fixed, value: deliver });

  // Only a press on an element that carries the marker itself moves the window: a
  // press on a child without it, or on a control, is the page's own.
  window.addEventListener(
    'mousedown',
    (e) => {
      const target = e.target;
      if (e.button !== 0 || !(target instanceof Element) || !target.hasAttribute('data-drag-region')) {
        return;
      }
      if (target.closest('button, a, input, select, textarea, label, [contenteditable]')) {
        return;
      }
      e.preventDefault();
      send({ op: e.detail >= 2 ? 'toggle_maximize' : 'drag' }).catch(nothing);
    },
    true,
  );

  // A file dropped on the window must never replace the page.
  const refuseDrop = (e) => {
    e.preventDefault();
    if (e.dataTransfer) {
      e.dataTransfer.dropEffect = 'none';
    }
  };
  window.addEventListener('dragover', refuseDrop, true);
  window.addEventListener('drop', refuseDrop, true);
};
)js";

/// The whole injected script: the shared part, then `transport`, JavaScript that finds
/// the system's message channel and calls `installBridge(send)` with it.
inline std::string bridge_script(std::string_view transport)
{
    std::string script = "(() => {\n'use strict';";
    script += kBridgeCore;
    script += transport;
    script += "\n})();\n";
    return script;
}

} // namespace orvane::platform
