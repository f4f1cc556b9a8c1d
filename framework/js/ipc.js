// Page side of the page-call channel. Runs at the start of every document in
// every frame, before the page's own scripts, so it captures the engine's
// originals before a page can replace them.
(function () {
  "use strict";
  if (window.__TRESSAL_IPC__) return;

  const KEY = "@INVOKE_KEY@";
  const ENDPOINT = "ipc://localhost/";
  const realFetch = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const encode = encodeURIComponent;
  const isView = ArrayBuffer.isView;
  const OrigBlob = window.Blob;
  const OrigFormData = window.FormData;
  const OrigRequest = window.Request;
  let nextId = 1;

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const callback = nextId++;
      const error = nextId++;
      let body;
      let type;
      if (args instanceof ArrayBuffer || isView(args)) {
        body = args;
        type = "application/octet-stream";
      } else {
        body = stringify(args === undefined ? {} : args);
        type = "application/json";
      }
      realFetch(ENDPOINT + encode(cmd), {
        method: "POST",
        body: body,
        headers: {
          "Content-Type": type,
          "Tressal-Invoke-Key": KEY,
          "Tressal-Callback": "" + callback,
          "Tressal-Error": "" + error,
        },
      }).then(function (response) {
        return response.text().then(function (text) {
          const value = text.length ? parse(text) : null;
          if (response.status === 200) resolve(value);
          else reject(value);
        });
      }, reject);
    });
  }

  // Event listeners: the page keeps its handlers; the native side only
  // learns which events this page wants.
  const handlers = new Map();
  let nextHandler = 1;

  function listen(event, handler) {
    let forEvent = handlers.get(event);
    const first = !forEvent;
    if (first) {
      forEvent = new Map();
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

  // Request bodies that hold a Blob crash the engine's scheme handler, so
  // turn them into bytes before they reach the page-call scheme.
  function toIpc(url) {
    return typeof url === "string" ? url.startsWith("ipc:") : url instanceof URL && url.protocol === "ipc:";
  }
  function needsBytes(body) {
    return (OrigBlob && body instanceof OrigBlob) || (OrigFormData && body instanceof OrigFormData);
  }
  window.fetch = function (input, init) {
    const url = input instanceof OrigRequest ? input.url : input;
    if (toIpc(url)) {
      if (input instanceof OrigRequest) {
        return input.arrayBuffer().then(function (bytes) {
          return realFetch(input.url, { method: input.method, headers: input.headers, body: bytes.byteLength ? bytes : undefined });
        });
      }
      if (init && needsBytes(init.body)) {
        return new Response(init.body).arrayBuffer().then(function (bytes) {
          return realFetch(input, Object.assign({}, init, { body: bytes }));
        });
      }
    }
    return realFetch(input, init);
  };
  const xhrOpen = XMLHttpRequest.prototype.open;
  const xhrSend = XMLHttpRequest.prototype.send;
  const ipcXhr = new WeakSet();
  XMLHttpRequest.prototype.open = function (method, url) {
    if (toIpc(String(url))) ipcXhr.add(this);
    return xhrOpen.apply(this, arguments);
  };
  XMLHttpRequest.prototype.send = function (body) {
    if (ipcXhr.has(this) && needsBytes(body)) {
      const xhr = this;
      new Response(body).arrayBuffer().then(function (bytes) {
        xhrSend.call(xhr, bytes);
      });
      return;
    }
    return xhrSend.apply(this, arguments);
  };
  if (navigator.sendBeacon) {
    const beacon = navigator.sendBeacon.bind(navigator);
    navigator.sendBeacon = function (url, data) {
      if (toIpc(String(url)) && needsBytes(data)) return false;
      return beacon(url, data);
    };
  }

  Object.defineProperty(window, "__TRESSAL_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit, emitTo: emitTo, _dispatch: dispatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
