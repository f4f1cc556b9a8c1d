// Page side of the page-call channel. Runs at the start of every document in
// every frame, before the page's own scripts, so it captures the engine's
// originals before a page can replace them. It never sees the invocation key
// or the native side: each call goes as a DOM event to the frame's bridge
// (bridge.js, in the framework's own script world), and the reply comes back
// the same way. Only strings cross between the two worlds.
(function () {
  "use strict";
  if (window.__TRESSAL_IPC__) return;

  const CALL_EVENT = "tressal-ipc-call";
  const REPLY_EVENT = "tressal-ipc-reply";
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isView = ArrayBuffer.isView;
  const OrigUint8Array = Uint8Array;
  const OrigArrayBuffer = ArrayBuffer;
  const OrigCustomEvent = CustomEvent;
  const OrigMap = Map;
  const fromCharCode = String.fromCharCode;
  const btoa = window.btoa.bind(window);
  const toBase64 = OrigUint8Array.prototype.toBase64;
  const dispatchEvent = EventTarget.prototype.dispatchEvent;
  const addEventListener = EventTarget.prototype.addEventListener;
  const target = window;

  // Pending calls by callback id; callback ids are odd, each call's error id
  // is the even number after it.
  const pending = new OrigMap();
  let nextId = 1;

  function base64(bytes) {
    if (toBase64) return toBase64.call(bytes);
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const callback = nextId;
      const error = nextId + 1;
      // Ids travel as 32-bit numbers.
      nextId = nextId >= 0xfffffffd ? 1 : nextId + 2;
      let call;
      if (args instanceof OrigArrayBuffer || isView(args)) {
        const bytes =
          args instanceof OrigArrayBuffer
            ? new OrigUint8Array(args)
            : new OrigUint8Array(args.buffer, args.byteOffset, args.byteLength);
        call = stringify({ cmd: "" + cmd, callback: callback, error: error, bytes: base64(bytes) });
      } else {
        call = stringify({ cmd: "" + cmd, callback: callback, error: error, payload: args === undefined ? {} : args });
      }
      pending.set(callback, { resolve: resolve, reject: reject });
      dispatchEvent.call(target, new OrigCustomEvent(CALL_EVENT, { detail: call }));
    });
  }

  // A reply is the id it goes to, a blank, then the JSON value.
  addEventListener.call(
    target,
    REPLY_EVENT,
    function (event) {
      const text = event.detail;
      if (typeof text !== "string") return;
      const blank = text.indexOf(" ");
      const id = +text.slice(0, blank);
      const ok = id % 2 === 1;
      const callback = ok ? id : id - 1;
      const entry = pending.get(callback);
      if (!entry) return;
      pending.delete(callback);
      let value;
      try {
        value = blank + 1 < text.length ? parse(text.slice(blank + 1)) : null;
      } catch (e) {
        entry.reject(e);
        return;
      }
      (ok ? entry.resolve : entry.reject)(value);
    },
    true
  );

  // Event listeners: the page keeps its handlers; the native side only
  // learns which events this page wants.
  const handlers = new OrigMap();
  let nextHandler = 1;

  function listen(event, handler) {
    let forEvent = handlers.get(event);
    const first = !forEvent;
    if (first) {
      forEvent = new OrigMap();
      handlers.set(event, forEvent);
    }
    const id = nextHandler++;
    forEvent.set(id, handler);
    const ready = first ? invoke("plugin:event|listen", { event: event }) : Promise.resolve();
    return ready.then(function () {
      return function unlisten() {
        const set = handlers.get(event);
        if (!set || !set.delete(id)) return Promise.resolve();
        if (set.size) return Promise.resolve();
        handlers.delete(event);
        return invoke("plugin:event|unlisten", { event: event });
      };
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload });
  }

  function emitTo(target, event, payload) {
    return invoke("plugin:event|emit_to", { target: target, event: event, payload: payload });
  }

  function dispatch(event, payload) {
    const set = handlers.get(event);
    if (!set) return;
    for (const handler of Array.from(set.values())) {
      try {
        handler({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, "__TRESSAL_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit, emitTo: emitTo, _dispatch: dispatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
