"""The window plugin end to end: the remote start page in the window "main"
calls "plugin:window|…" commands; granted ones act on the real window, the
others are refused by the gate."""

import json
import threading

from conftest import wait_until

START = "/download/web/index.html"

# Runs CALLS in order once loaded and reports each outcome as it comes, so
# the test can look at the real window between steps. A call named
# "wait:resize" waits for the page's next resize event instead.
RUNNER = """<!doctype html><html><head><title>game</title></head><body><script>
const CALLS = %s;
const report = (o) => fetch('/report', {method: 'POST', body: JSON.stringify(o)});
const nextResize = () => new Promise((resolve) => window.addEventListener('resize', resolve, {once: true}));
let resized = null;
window.addEventListener('load', async () => {
  const results = [];
  for (const [i, [cmd, args]] of CALLS.entries()) {
    let outcome;
    if (cmd === 'wait:resize') {
      await resized;
      outcome = {ok: true, value: [innerWidth, innerHeight]};
    } else {
      // Listen before the call so that a quick resize is not missed.
      if (i + 1 < CALLS.length && CALLS[i + 1][0] === 'wait:resize') resized = nextResize();
      outcome = await window.__TRESSAL_IPC__.invoke(cmd, args).then(
        (v) => ({ok: true, value: v}), (e) => ({ok: false, value: e}));
    }
    results.push(outcome);
    await report({kind: 'step', index: i, cmd: cmd, outcome: outcome});
  }
  await report({kind: 'results', origin: location.origin, results: results});
});
</script></body></html>"""


def run_page(launch, server, calls):
    server.route(START, RUNNER % json.dumps(calls))
    app = launch(start_url=server.base + START)
    return app


def ok(value):
    return {"ok": True, "value": value}


def refused(name):
    return {"ok": False, "value": f"Command {name} not allowed by ACL"}


def test_remote_start_page_uses_the_granted_window_commands(launch, server):
    calls = [
        ["plugin:window|set_title", {"value": "Fenwo \u2014 table 7"}],
        ["plugin:window|title", {}],
        ["plugin:window|inner_size", {}],
        ["plugin:window|scale_factor", {}],
        ["plugin:window|get_all_windows", {}],
        ["plugin:window|is_decorated", {"label": "main"}],
        ["plugin:window|is_resizable", {}],
        ["plugin:window|is_maximized", {}],
        ["plugin:window|hide", {}],
        ["plugin:window|is_visible", {}],
        ["plugin:window|show", {}],
        ["plugin:window|is_visible", {}],
        ["plugin:window|set_size", {"value": {"width": 640, "height": 480}}],
        ["wait:resize", None],
        ["plugin:window|inner_size", {}],
        ["plugin:window|set_fullscreen", {"value": True}],
        ["plugin:window|set_position", {"value": {"x": 1, "y": 1}}],
        ["plugin:store|get", {"key": "x"}],
        ["plugin:window|current_monitor", {}],
        ["plugin:window|show", {"label": "elsewhere"}],
        ["plugin:window|set_title", {"value": 5}],
    ]
    app = run_page(launch, server, calls)
    first = server.wait_report(lambda r: r.get("kind") == "step" and r["index"] == 0, timeout=30)
    assert first["outcome"] == ok(None)
    # The window manager sees the new title.
    app.wait_window(name="Fenwo \u2014 table 7")

    results = server.wait_report("results", timeout=30)["results"]
    assert len(results) == len(calls)
    assert results[1] == ok("Fenwo \u2014 table 7")
    assert results[2] == ok({"width": 800, "height": 600})
    assert results[3] == ok(1)
    assert results[4] == ok(["main"])
    assert results[5] == ok(True)
    assert results[6] == ok(True)
    assert results[7] == ok(False)
    assert results[8:12] == [ok(None), ok(False), ok(None), ok(True)]
    assert results[12] == ok(None)
    assert results[13] == ok([640, 480]), "the page saw the new size"
    assert results[14] == ok({"width": 640, "height": 480})
    assert results[15] == refused("plugin:window|set_fullscreen")
    assert results[16] == refused("plugin:window|set_position")
    assert results[17] == refused("plugin:store|get")
    assert results[18] == {"ok": False, "value": "Command plugin:window|current_monitor not found"}
    assert results[19] == {"ok": False, "value": 'window "elsewhere" not found'}
    assert results[20] == {"ok": False, "value": "invalid args `value` for command `set_title`: "
                                                 "invalid type: integer `5`, expected a string"}
    # Still one window, shown again, with the title the page gave it.
    assert len(app.windows(name="Fenwo \u2014 table 7")) == 1


def test_hide_unmaps_the_window_and_show_brings_it_back(launch, server):
    # Each step waits for the test to look at the real window.
    calls = [["plugin:window|hide", {}], ["plugin:window|show", {}]]
    page = RUNNER % json.dumps(calls)
    page = page.replace("results.push(outcome);",
                        "results.push(outcome); await report({kind: 'did', index: i});"
                        " await fetch('/go?step=' + i);")
    gates = []

    def go(handler):
        event = threading.Event()
        gates.append(event)
        event.wait(30)
        handler.send_response(200)
        handler.send_header("Content-Length", "0")
        handler.end_headers()

    server.route(START, page)
    server.route("/go", go)
    app = launch(start_url=server.base + START)
    app.wait_window()
    server.wait_report(lambda r: r.get("kind") == "did" and r["index"] == 0, timeout=30)
    wait_until(lambda: not app.windows(), message="the hidden window to leave the screen")
    wait_until(lambda: gates, message="the page to wait")
    gates[0].set()
    server.wait_report(lambda r: r.get("kind") == "did" and r["index"] == 1, timeout=30)
    app.wait_window()
    wait_until(lambda: len(gates) == 2, message="the page to wait")
    gates[1].set()
    results = server.wait_report("results", timeout=30)["results"]
    assert results == [ok(None), ok(None)]


def test_destroy_from_the_page_ends_the_program_cleanly(launch, server):
    app = run_page(launch, server, [["plugin:window|destroy", {}]])
    app.wait_window()
    assert app.wait_exit(timeout=30) == 0
