"""Arguments nested too deep: from the game page, from a frame of another
origin inside it and from a local page, a call whose arguments nest deeper
than the limit is refused with its error callback before anything walks it;
the program stays up and answers the calls after it.

Regression: a remote page's emit of a million nested arrays ended the program
(the event plugin's writer recursed once per level on the main thread)."""

import json

import pytest

from conftest import local_page_url

LIMIT = 512

# Sends calls of its own making straight to the frame's bridge, as a hostile
# page would: the page's own JSON writer cannot write such depths. A main
# frame listens to its own "deep-KIND" events to see which ones come back
# (events reach main frames only).
DEEP_PAGE = """<!doctype html><html><body><script>
const CALLS = %s;
const KIND = %s;
const ipc = window.__TRESSAL_IPC__;
function nested(shape, levels) {
  const open = shape === "arrays" ? "[" : '{"k":';
  const close = shape === "arrays" ? "]" : "}";
  return open.repeat(levels) + '"leaf"' + close.repeat(levels);
}
let nextId = 800001;
function raw(cmd, argsText) {
  const callback = nextId, error = nextId + 1;
  nextId += 2;
  const text = '{"cmd":' + JSON.stringify(cmd) + ',"callback":' + callback + ',"error":' + error +
    ',"payload":' + argsText + "}";
  return new Promise((resolve) => {
    function onReply(e) {
      const detail = String(e.detail);
      const blank = detail.indexOf(" ");
      const id = +detail.slice(0, blank);
      if (id !== callback && id !== error) return;
      window.removeEventListener("tressal-ipc-reply", onReply, true);
      resolve({ok: id === callback, value: JSON.parse(detail.slice(blank + 1) || "null")});
    }
    window.addEventListener("tressal-ipc-reply", onReply, true);
    window.dispatchEvent(new CustomEvent("tressal-ipc-call", {detail: text}));
  });
}
(async () => {
  const arrived = [];
  let last;
  const listening = window === window.top;
  const lastArrived = new Promise((resolve) => { last = resolve; });
  if (listening)
    await ipc.listen("deep-" + KIND, (e) => { arrived.push(e.payload); if (e.payload === "last") last(); });
  const results = [];
  for (const [cmd, template, shape, levels] of CALLS)
    results.push(await raw(cmd, template.replace("EVENT", "deep-" + KIND).replace("DEEP", nested(shape, levels))));
  // Within the limit an event still comes back whole; then one more.
  const withinText = nested("arrays", %d);
  results.push(await raw("plugin:event|emit", '{"event":"deep-' + KIND + '","payload":' + withinText + "}"));
  results.push(await ipc.emit("deep-" + KIND, "last").then((v) => ({ok: true, value: v}), (e) => ({ok: false, value: e})));
  if (listening) await lastArrived;
  const server = new URLSearchParams(location.search).get("server") || location.origin;
  await fetch(server + "/report", {method: "POST", headers: {"Content-Type": "text/plain"}, body: JSON.stringify({
    kind: KIND, origin: self.origin, results: results,
    listening: listening, arrived: arrived.map((p) => p === "last" ? p : JSON.stringify(p) === withinText ? "within" : "other"),
  })});
})();
</script></body></html>"""

SHAPES = [("arrays", 10 ** 4), ("objects", 10 ** 4), ("arrays", 10 ** 6), ("objects", 10 ** 6),
          ("arrays", LIMIT), ("objects", LIMIT)]


def deep_calls(command, template):
    """An emit of a deep payload and a command with a deep argument for every
    shape; the arguments object is the first level, so its members may nest
    LIMIT - 1 levels."""
    calls = []
    for shape, levels in SHAPES:
        calls.append(["plugin:event|emit", '{"event":"EVENT","payload":DEEP}', shape, levels])
        calls.append([command, template, shape, levels])
    return calls


def refused(command):
    return {"ok": False, "value": f"Command {command} refused: arguments nested deeper than {LIMIT} levels"}


def check(report, command):
    results = report["results"]
    for (cmd, _, shape, levels), outcome in zip(deep_calls(command, ""), results):
        assert outcome == refused(cmd), (cmd, shape, levels, outcome)
    tail = results[len(SHAPES) * 2:]
    assert tail == [{"ok": True, "value": None}, {"ok": True, "value": None}]
    # No refused payload came back to the listener; the one within the limit did.
    if report["listening"]:
        assert report["arrived"] == ["within", "last"]


def page(kind, command, template):
    return DEEP_PAGE % (json.dumps(deep_calls(command, template)), json.dumps(kind), LIMIT - 1)


def test_remote_page_and_its_frame_cannot_end_the_program(launch, server):
    command, template = "plugin:window|set_title", '{"title":DEEP}'
    # The frame comes from another origin: "localhost" instead of 127.0.0.1.
    frame_origin = server.base.replace("127.0.0.1", "localhost")
    server.route("/frame.html", page("frame", command, template))
    remote = page("remote", command, template).replace(
        "<body>", f'<body><iframe src="{frame_origin}/frame.html"></iframe>')
    server.route("/remote.html", remote)
    app = launch(start_url=server.base + "/remote.html")
    for kind, origin in (("remote", server.base), ("frame", frame_origin)):
        report = server.wait_report(kind, timeout=60)
        assert report["origin"] == origin
        assert report["listening"] == (kind == "remote")
        check(report, command)
    assert app.proc.poll() is None, "the program ended"


def test_local_page_cannot_end_the_program(launch, server):
    command, template = "get_env_var", '{"name":DEEP}'
    app = launch(start_url=local_page_url("deep.html") + "?server=" + server.base,
                 pages={"deep.html": page("local", command, template)})
    report = server.wait_report("local", timeout=60)
    assert report["origin"] == "tressal://localhost"
    check(report, command)
    assert app.proc.poll() is None, "the program ended"
