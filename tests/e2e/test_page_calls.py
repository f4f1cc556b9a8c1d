"""Page calls end to end: the three quick commands from a local page, the
"not found" and argument-error texts, the refusals for remote callers, what
page script cannot do to the channel (reach the native handler, forge a call
or a key, pass for another origin), and calls with a large argument."""

import json
import os
import re
import socket
import threading

import pytest

from conftest import TEST_BIN, local_page_url

# Runs the calls listed in CALLS one after another and reports every outcome.
# {"__bytes__": [...]} stands for a byte-string payload.
RUNNER_PAGE = """<!doctype html><html><head><title>calls</title><script src="/harness.js"></script></head>
<body><script>
const CALLS = %s;
function payload(args) {
  return args && typeof args === "object" && "__bytes__" in args ? new Uint8Array(args.__bytes__) : args;
}
(async () => {
  const results = [];
  for (const [cmd, args] of CALLS) {
    const outcome = await call(cmd, payload(args));
    if (%s) await report({kind: "step", cmd: cmd, outcome: outcome});
    results.push(outcome);
  }
  await report({kind: "results", origin: location.origin, results: results});
})();
</script></body></html>"""


def run_calls(launch, server, calls, env=None, report_each=False, extra_html=""):
    page = RUNNER_PAGE % (json.dumps(calls), "true" if report_each else "false")
    page = page.replace("</body>", extra_html + "</body>")
    app = launch(start_url=local_page_url("calls.html") + "?server=" + server.base,
                 pages={"calls.html": page}, env=env)
    results = server.wait_report("results", timeout=30)["results"]
    assert len(results) == len(calls)
    return app, results


def ok(value):
    return {"ok": True, "value": value}


def failed(text):
    return {"ok": False, "value": text}


def test_local_page_gets_the_quick_commands_results(launch, server):
    env = {
        "FENWO_E2E_VALUE": "line one\nline \"two\" \u00e9\u20ac",
        "FENWO_E2E_EMPTY": "",
        # Not UTF-8: the raw byte 0xff between a tab and a quotation mark.
        "FENWO_E2E_BAD": "a\t\udcff\"b",
        "FENWO_E2E_EQ": "left=right",
    }
    calls = [
        ["get_exe_dir", {}],
        ["get_env_var", {"name": "FENWO_E2E_VALUE"}],
        ["get_env_var", {"name": "FENWO_E2E_EMPTY"}],
        ["get_env_var", {"name": "FENWO_E2E_UNSET"}],
        ["get_env_var", {"name": "fenwo_e2e_value"}],
        ["get_env_var", {"name": "FENWO_E2E_VALUE\u0000"}],
        ["get_env_var", {"name": "FENWO_E2E_BAD"}],
        ["find_port", {}],
        ["get_env_var", {"name": "FENWO_E2E_EQ=left"}],
    ]
    _, results = run_calls(launch, server, calls, env=env)
    assert results[0] == ok(os.path.dirname(os.path.realpath(TEST_BIN)))
    assert results[1] == ok(env["FENWO_E2E_VALUE"])
    assert results[2] == ok("")
    assert results[3] == failed("environment variable not found")
    assert results[4] == failed("environment variable not found"), "names keep their letter case"
    assert results[5] == failed("environment variable not found"), "a name with NUL is never found"
    assert results[6] == failed('environment variable was not valid unicode: "a\\t\\xff\\"b"')
    assert results[7]["ok"] and isinstance(results[7]["value"], int)
    assert 1 <= results[7]["value"] <= 65535
    # Regression: the C library matched the name against the start of
    # "FENWO_E2E_EQ=left=right" and answered "right".
    assert results[8] == failed("environment variable not found"), "a name with '=' is never found"


def test_quick_commands_ignore_any_payload(launch, server):
    payloads = [{}, {"name": 5, "x": [1]}, [1, 2], None, "text", 7, {"__bytes__": [1, 2, 255]}, {"__bytes__": []}]
    calls = [[cmd, p] for cmd in ("get_exe_dir", "find_port") for p in payloads]
    _, results = run_calls(launch, server, calls)
    exe_dir = os.path.dirname(os.path.realpath(TEST_BIN))
    for (cmd, payload), outcome in zip(calls, results):
        assert outcome["ok"], (cmd, payload, outcome)
        if cmd == "get_exe_dir":
            assert outcome["value"] == exe_dir
        else:
            assert 1 <= outcome["value"] <= 65535


NEAR_MISSES = [
    "Get_exe_dir", "FIND_PORT", "get_env_Var",   # letter case
    "get_exe_dir ", "find_port ", " get_env_var",  # blanks
    "get_exe_di", "find_por", "get_env_va",      # one character missing
    "get_exe_dirr", "find_ports", "get_env_vars", "open_urls",  # one character added
    "", "unknown",
]


def test_names_that_are_not_exact_are_not_found(launch, server):
    _, results = run_calls(launch, server, [[name, {}] for name in NEAR_MISSES])
    for name, outcome in zip(NEAR_MISSES, results):
        assert outcome == failed(f"Command {name} not found")


ARG_PREFIX = "invalid args `name` for command `get_env_var`: "
MISSING = ARG_PREFIX + "command get_env_var missing required key name"


def wrong_type(found):
    return ARG_PREFIX + f"invalid type: {found}, expected a string"


ARGUMENT_ERRORS = [
    ({}, MISSING),
    ([], MISSING),
    (["name"], MISSING),
    ({"Name": "HOME"}, MISSING),
    ({"name ": "HOME"}, MISSING),
    ({"name": None}, wrong_type("null")),
    ({"name": True}, wrong_type("boolean `true`")),
    ({"name": False}, wrong_type("boolean `false`")),
    ({"name": 5}, wrong_type("integer `5`")),
    ({"name": -3}, wrong_type("integer `-3`")),
    ({"name": 1.5}, wrong_type("floating point `1.5`")),
    ({"name": 1e300}, wrong_type("floating point `1e300`")),
    ({"name": ["HOME"]}, wrong_type("sequence")),
    ({"name": {"name": "HOME"}}, wrong_type("map")),
    ({"__bytes__": [123, 125]},
     ARG_PREFIX + "command get_env_var expected a value for key name but the IPC call used a bytes payload"),
]


def test_get_env_var_argument_errors(launch, server):
    calls = [["get_env_var", payload] for payload, _ in ARGUMENT_ERRORS]
    _, results = run_calls(launch, server, calls)
    for (payload, text), outcome in zip(ARGUMENT_ERRORS, results):
        assert outcome == failed(text), payload


def test_found_port_is_free_when_the_reply_arrives(launch, server):
    # Each reply is reported as it arrives; the test binds the port before
    # the page makes its next call.
    calls = [["find_port", {}]] * 3
    page_calls = json.dumps(calls)
    page = RUNNER_PAGE % (page_calls, "false")
    page = page.replace("results.push(outcome);",
                        "results.push(outcome); await report({kind: 'port', value: outcome.value});"
                        " await fetch(new URLSearchParams(location.search).get('server') + '/go');")
    # /go is held open until the test has checked the port.
    checked = threading.Semaphore(0)

    def go(handler):
        checked.acquire(timeout=30)
        handler.send_response(200)
        handler.send_header("Access-Control-Allow-Origin", "*")
        handler.send_header("Content-Length", "0")
        handler.end_headers()

    server.route("/go", go)
    launch(start_url=local_page_url("calls.html") + "?server=" + server.base, pages={"calls.html": page})
    seen = 0
    for _ in calls:
        report = server.wait_report("port", timeout=30, seen=seen)
        seen = next(i for i in range(seen, len(server.all_reports)) if server.all_reports[i] is report) + 1
        port = report["value"]
        assert isinstance(port, int) and 1 <= port <= 65535
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            probe.bind(("127.0.0.1", port))  # fails if the program still held it
            probe.listen(1)
        checked.release()
    server.wait_report("results", timeout=30)


REMOTE_PAGE = """<!doctype html><html><body><script>
const names = %s;
(async () => {
  const results = [];
  for (const name of names) {
    results.push(await window.__TRESSAL_IPC__.invoke(name, {name: "HOME"}).then(
      (v) => ({ok: true, value: v}), (e) => ({ok: false, value: e})));
  }
  await fetch("/report", {method: "POST", body: JSON.stringify({kind: "%s", origin: location.origin, results: results})});
})();
</script></body></html>"""

REMOTE_NAMES = ["get_exe_dir", "find_port", "get_env_var", "open_url", "run_command", "download_file",
                "Get_exe_dir", "unknown", ""]


def test_remote_page_is_refused_for_every_command(launch, server):
    server.route("/remote.html", REMOTE_PAGE % (json.dumps(REMOTE_NAMES), "remote"))
    launch(start_url=server.base + "/remote.html")
    report = server.wait_report("remote", timeout=30)
    assert report["origin"] == server.base
    for name, outcome in zip(REMOTE_NAMES, report["results"]):
        assert outcome == failed(f"Command {name} not allowed by ACL")


def test_remote_page_is_refused_for_long_calls_too(launch, server):
    # Refused from the call's head, before its arguments are copied; the
    # answer is the same as for a short call.
    page = (REMOTE_PAGE % (json.dumps(REMOTE_NAMES), "remote-long")).replace(
        '{name: "HOME"}', '{name: "HOME", pad: "\\u4e2d".repeat(3 << 20)}')
    server.route("/remote.html", page)
    launch(start_url=server.base + "/remote.html")
    report = server.wait_report("remote-long", timeout=60)
    for name, outcome in zip(REMOTE_NAMES, report["results"]):
        assert outcome == failed(f"Command {name} not allowed by ACL")


def test_iframe_of_another_origin_in_a_local_page_is_refused(launch, server):
    server.route("/frame.html", REMOTE_PAGE % (json.dumps(REMOTE_NAMES), "frame"))
    frame = f'<iframe src="{server.base}/frame.html"></iframe>'
    # The local page itself still reaches the commands.
    _, results = run_calls(launch, server, [["get_exe_dir", {}]], extra_html=frame)
    assert results[0]["ok"]
    report = server.wait_report("frame", timeout=30)
    assert report["origin"] == server.base
    for name, outcome in zip(REMOTE_NAMES, report["results"]):
        assert outcome == failed(f"Command {name} not allowed by ACL")


def test_remote_page_cannot_pass_for_the_local_origin(launch, server):
    # The bridge reads the origin in its own script world, where the page's
    # replacements do not exist.
    spoof = """<script>
Object.defineProperty(window, "origin", {get: () => "tressal://localhost"});
Object.defineProperty(document, "domain", {get: () => "localhost"});
</script>"""
    server.route("/spoof.html", (REMOTE_PAGE % (json.dumps(REMOTE_NAMES), "spoof")).replace("<body>", "<body>" + spoof))
    launch(start_url=server.base + "/spoof.html")
    report = server.wait_report("spoof", timeout=30)
    assert report["origin"] == server.base
    for name, outcome in zip(REMOTE_NAMES, report["results"]):
        assert outcome == failed(f"Command {name} not allowed by ACL")


SANDBOXED_FRAME = """<!doctype html><html><body><script>
(async () => {
  const names = %s;
  const results = [];
  for (const name of names) {
    results.push(await window.__TRESSAL_IPC__.invoke(name, {}).then(
      (v) => ({ok: true, value: v}), (e) => ({ok: false, value: e})));
  }
  const server = new URLSearchParams(location.search).get("server");
  await fetch(server + "/report", {method: "POST", body: JSON.stringify(
    {kind: "sandboxed", origin: self.origin, address_origin: location.origin, results: results})});
})();
</script></body></html>"""


def test_sandboxed_frame_of_the_local_origin_is_refused(launch, server):
    # Its address is local, but its document has an opaque origin ("null").
    names = ["get_exe_dir", "find_port"]
    frame = (f'<iframe sandbox="allow-scripts" '
             f'src="{local_page_url("sandboxed.html")}?server={server.base}"></iframe>')
    page = RUNNER_PAGE % (json.dumps([["get_exe_dir", {}]]), "false")
    page = page.replace("</body>", frame + "</body>")
    launch(start_url=local_page_url("calls.html") + "?server=" + server.base,
           pages={"calls.html": page, "sandboxed.html": SANDBOXED_FRAME % json.dumps(names)})
    assert server.wait_report("results", timeout=30)["results"][0]["ok"], "the local page itself is served"
    report = server.wait_report("sandboxed", timeout=30)
    assert report["origin"] == "null"
    assert report["address_origin"] == "tressal://localhost"
    for name, outcome in zip(names, report["results"]):
        assert outcome == failed(f"Command {name} not allowed by ACL")


# A local page (which may call every command) tries to go around the bridge:
# straight to the native handler, and with calls that carry a key or a whole
# bridge message of its own making. None may run or be answered.
FORGING_PAGE = """<!doctype html><html><head><script src="/harness.js"></script></head><body><script>
(async () => {
  const out = {webkit: typeof window.webkit};
  try {
    window.webkit.messageHandlers.tressal_ipc.postMessage("x");
    out.direct = "posted";
  } catch (e) {
    out.direct = "unreachable";
  }
  const replies = [];
  window.addEventListener("tressal-ipc-reply", (e) => replies.push(String(e.detail)));
  const seen = [];
  let legit;
  const legitArrived = new Promise((resolve) => { legit = resolve; });
  await window.__TRESSAL_IPC__.listen("forged-event", (e) => { seen.push(e.payload); if (e.payload === "legit") legit(); });
  const emit = (payload) => ({event: "forged-event", payload: payload});
  const forged = [
    JSON.stringify({cmd: "plugin:event|emit", callback: 900001, error: 900002, key: "0".repeat(32), payload: emit("key field")}),
    "0".repeat(32) + "\\ntressal://localhost\\n" +
      JSON.stringify({cmd: "plugin:event|emit", callback: 900003, error: 900004, payload: emit("whole message")}),
    "not a call",
  ];
  for (const detail of forged) window.dispatchEvent(new CustomEvent("tressal-ipc-call", {detail: detail}));
  // Calls are taken in order: once this one is answered, the forged ones have been seen.
  out.after = await call("get_exe_dir", {});
  await window.__TRESSAL_IPC__.emit("forged-event", "legit");
  await legitArrived;
  out.seen = seen;
  out.forged_replies = replies.filter((r) => /^90000[1-4] /.test(r));
  await report(Object.assign({kind: "forging"}, out));
})();
</script></body></html>"""


def test_page_world_cannot_reach_the_handler_or_forge_a_call(launch, server):
    app = launch(start_url=local_page_url("forging.html") + "?server=" + server.base,
                 pages={"forging.html": FORGING_PAGE})
    report = server.wait_report("forging", timeout=30)
    assert report["webkit"] == "undefined"
    assert report["direct"] == "unreachable"
    assert report["after"]["ok"], "the page's own calls still work"
    assert report["seen"] == ["legit"], "no forged call reached the event plugin"
    assert report["forged_replies"] == []
    app.stop()
    errors = app.stderr_text()
    assert errors.count("page call dropped") == 3, errors
    # The invocation key (32 hex digits) is never written out, nor the forged one.
    assert not re.search(r"[0-9a-f]{32}", errors), errors


# Calls with a large argument travel in parts. The text mixes non-ASCII,
# characters the call escapes and surrogate pairs, so that the parts end at
# every kind of place; a quick call made right after a long one must not
# overtake it; a long text that is no call is dropped like a short one.
LARGE_PAGE = """<!doctype html><html><head><script src="/harness.js"></script></head><body><script>
(async () => {
  const ipc = window.__TRESSAL_IPC__;
  const out = {};
  const big = "abc\\u00e9\\u4e2d\\ud83d\\ude00\\"\\\\\\n".repeat(1100000);
  // ASCII first, so the buffer sized from the first part must grow.
  const grows = "x".repeat(3 << 20) + "\\u4e2d\\u00e9".repeat(3 << 20);
  out.length = big.length;
  const got = [];
  let done;
  const all = new Promise((resolve) => { done = resolve; });
  await ipc.listen("large", (e) => { got.push(e.payload); if (got.length === 3) done(); });
  const replies = await Promise.all([ipc.emit("large", big), ipc.emit("large", "small"), ipc.emit("large", grows)]);
  await all;
  out.replies = replies;
  out.intact = got[0] === big;
  out.grown = got[2] === grows;
  out.order = [typeof got[0] === "string" ? "big" : got[0], got[1]];
  window.dispatchEvent(new CustomEvent("tressal-ipc-call", {detail: "{" + "x".repeat(3 << 20)}));
  out.after = await call("get_exe_dir", {});
  await report(Object.assign({kind: "large"}, out));
})();
</script></body></html>"""


def test_large_argument_arrives_whole_and_in_order(launch, server):
    app = launch(start_url=local_page_url("large.html") + "?server=" + server.base,
                 pages={"large.html": LARGE_PAGE})
    report = server.wait_report("large", timeout=60)
    assert report["length"] == 11000000
    assert report["replies"] == [None, None, None]
    assert report["order"] == ["big", "small"], "the quick call overtook the long one"
    assert report["intact"], "the 10 MB argument arrived changed"
    assert report["grown"], "the argument that outgrew its first estimate arrived changed"
    assert report["after"]["ok"], "calls after a dropped long one are still answered"
    app.stop()
    assert app.stderr_text().count("page call dropped: not a page-call message") == 1
