// The page's end of the IPC bridge, injected at document start into app-origin documents of the
// top frame only. The shell replaces the token placeholder with a fresh random token per run: a
// frame that did not get this script cannot make a call the shell accepts.
(function (token) {
  'use strict';
  if (window.__QUELT_IPC__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quelt;
  if (!channel) return;
  // Taken now, before any page script could replace it.
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();

  function toBase64(bytes) {
    let binary = '';
    const step = 0x8000;
    for (let i = 0; i < bytes.length; i += step) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + step));
    }
    return btoa(binary);
  }

  function message(cmd, args) {
    if (args instanceof ArrayBuffer) {
      return { token, cmd, bytes: toBase64(new Uint8Array(args)) };
    }
    if (ArrayBuffer.isView(args)) {
      return { token, cmd, bytes: toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    }
    const text = JSON.stringify(args === undefined ? {} : args);
    return { token, cmd, args: text === undefined ? '{}' : text };
  }

  function invoke(cmd, args) {
    let msg;
    try {
      msg = message(String(cmd), args);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(msg).then((reply) => {
      const settled = JSON.parse(reply);
      if (settled.ok) return settled.value;
      throw settled.error;
    });
  }

  function listen(event, handler) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    // Each registration is its own entry, so the same handler may listen twice and unlisten once.
    const entry = { handler };
    set.add(entry);
    return function unlisten() {
      set.delete(entry);
    };
  }

  function deliver(event, payloadText) {
    const set = listeners.get(String(event));
    if (!set || set.size === 0) return;
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (e) {
      console.error('quelt: unreadable payload of event', event);
      return;
    }
    for (const entry of Array.from(set)) {
      try {
        entry.handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, '__QUELT_IPC__', {
    value: Object.freeze({ invoke, listen, deliver }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})('__QUELT_BRIDGE_TOKEN__');
