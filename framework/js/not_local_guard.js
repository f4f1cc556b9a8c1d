// Put in front of a script that must never run in a document of the local
// origin, whatever its address says ("about:blank" opened by a local page
// takes the local origin). It runs at the start of the document, before any
// script of the page, so the origin it reads is the engine's, the same one
// the bridge hands the gate. Throwing ends this script only, before anything
// after the guard has run. No declarations: they would land in the page's
// global scope.
if (self.origin === "@LOCAL_ORIGIN@" || self.origin.startsWith("@LOCAL_ORIGIN@:"))
  throw new Error("not run in a document of the local origin");
