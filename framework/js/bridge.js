// Isolated-world half of the page-call channel. Runs at the start of every
// document in every frame, in a script world of the framework's own that page
// scripts cannot reach. Only this world can post to the native side: it adds
// the invocation key and the frame's origin to each call the page-side script
// hands over, and hands the native reply back.
(function () {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.tressal_ipc;
  if (!native) return;

  const KEY = "@INVOKE_KEY@";
  const CALL_EVENT = "tressal-ipc-call";
  const REPLY_EVENT = "tressal-ipc-reply";

  function reply(text) {
    if (typeof text === "string") window.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: text }));
  }
  // A call the native side drops is never answered; nothing to hand back.
  function ignore() {}

  // Captures first, so no page listener on the window runs before it.
  window.addEventListener(
    CALL_EVENT,
    function (event) {
      const call = event.detail;
      if (typeof call !== "string") return;
      // The document's own origin: "null" in a sandboxed or opaque frame,
      // whatever its address says. An origin never holds a line break.
      const origin = self.origin;
      if (origin.indexOf("\n") >= 0) return;
      // One string: far cheaper for the engine to carry than an object.
      native.postMessage(KEY + "\n" + origin + "\n" + call).then(reply, ignore);
    },
    true
  );
})();
