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
  // Longer calls go in parts of this many UTF-16 units.
  const PART = 1 << 20;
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
      // A long call goes in parts, which the native side copies out one at a
      // time instead of converting the whole on its main thread; a part never
      // ends between the two halves of a surrogate pair.
      let message;
      if (call.length <= PART) {
        message = KEY + "\n" + origin + "\n" + call;
      } else {
        message = [KEY + "\n" + origin + "\n", call.length];
        for (let at = 0; at < call.length; ) {
          let end = Math.min(call.length, at + PART);
          const unit = call.charCodeAt(end - 1);
          if (end < call.length && unit >= 0xd800 && unit <= 0xdbff) end--;
          message.push(call.substring(at, end));
          at = end;
        }
      }
      native.postMessage(message).then(reply, ignore);
    },
    true
  );
})();
