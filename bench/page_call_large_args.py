#!/usr/bin/python3
"""Cost of one page call with a large string argument, beside the bare engine.

Runs the test build of the program under its own Xvfb display with a local
page that calls get_exe_dir with {pad: <string of N Mi UTF-16 units>}, of
ASCII text or of text that UTF-8 writes in two and three bytes, then the bare
WebKitGTK program (bench/page_call_baseline.c, compiled here) whose page
posts the same call text through the engine's own script-message reply, once
as one string and once in the parts the program's bridge sends a long call in.
For each size it prints the round trip seen by the page (median of the
calls) and the UI process's main-thread CPU time per call, read from
/proc/<pid>/task/<pid>/schedstat just before and after the timed calls.
The two programs alternate for --rounds rounds; the figures are the medians
over the rounds.

Usage: bench/page_call_large_args.py [--build DIR] [--sizes 1,10,50] [--rounds N]
                                     [--texts ascii,non-ascii]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from conftest import PAGES, TestServer, VirtualDisplay, make_env  # noqa: E402

# The measuring script; callWith and sendResult are set per program. Between
# the marks only the timed calls run, so the main thread's CPU time over that
# span is what those calls cost it.
BENCH_JS = r"""
const SIZES = %(sizes)s, SERVER = %(server)s, UNIT = %(unit)s;
function mark(name) { return fetch(SERVER + "/mark?name=" + name, {cache: "no-store"}); }
function calls(mb) { return mb >= 50 ? 3 : mb >= 10 ? 5 : 10; }
async function main() {
  const result = {sizes: []};
  await callWith("warm");
  for (const mb of SIZES) {
    const pad = UNIT.repeat(mb * 1048576 / UNIT.length);
    const check = await callWith(pad);  // warm-up at this size
    if (typeof check !== "string" || !check.length) throw new Error("unexpected reply " + check);
    await mark("start-" + mb);
    const each = [];
    for (let i = 0; i < calls(mb); i++) {
      const t = performance.now();
      await callWith(pad);
      each.push(performance.now() - t);
    }
    await mark("end-" + mb);
    result.sizes.push({mb: mb, each: each});
  }
  await sendResult(result);
}
main().catch((e) => sendResult({error: String(e)}));
"""

OURS_JS = r"""
const ipc = window.__TRESSAL_IPC__;
function callWith(pad) { return ipc.invoke("get_exe_dir", {pad: pad}); }
function sendResult(obj) {
  obj.kind = "bench";
  return fetch(SERVER + "/report", {method: "POST", body: JSON.stringify(obj), headers: {"Content-Type": "text/plain"}});
}
"""

# The same call text the program's page side writes, posted as one string or,
# with PARTS, in the parts the program's bridge posts a long call in.
BARE_JS = r"""
const PARTS = %(parts)s, PART = 1 << 20;
function callWith(pad) {
  const text = JSON.stringify({cmd: "get_exe_dir", callback: 1, error: 2, payload: {pad: pad}});
  if (!PARTS || text.length <= PART) return window.webkit.messageHandlers.call.postMessage(text);
  const message = ["key\norigin\n", text.length];
  for (let at = 0; at < text.length; at += PART) message.push(text.substring(at, at + PART));
  return window.webkit.messageHandlers.call.postMessage(message);
}
function sendResult(obj) { window.webkit.messageHandlers.done.postMessage(JSON.stringify(obj)); return Promise.resolve(); }
"""


# The text of the argument, repeated: one byte per UTF-16 unit in UTF-8, or
# two and three.
TEXTS = {"ascii": "x", "non-ascii": "\u00e9\u4e2d"}


def page(program_js, sizes, server, text):
    script = program_js + (BENCH_JS % {"sizes": json.dumps(sizes), "server": json.dumps(server),
                                       "unit": json.dumps(TEXTS[text])})
    return f"<!doctype html><html><head><title>bench</title></head><body><script>{script}</script></body></html>"


class CpuMarks:
    """Serves /mark on the bench server: records the main thread's CPU time
    (nanoseconds) of the watched process under the mark's name."""

    def __init__(self, server):
        self.pid = None
        self.marks = {}
        self.lock = threading.Lock()
        server.route("/mark", self._mark)

    def _mark(self, handler):
        name = handler.path.split("name=", 1)[-1]
        with open(f"/proc/{self.pid}/task/{self.pid}/schedstat") as f:
            ns = int(f.read().split()[0])
        with self.lock:
            self.marks[name] = ns
        handler.send_response(204)
        handler.send_header("Access-Control-Allow-Origin", "*")
        handler.send_header("Content-Length", "0")
        handler.end_headers()

    def per_call_ms(self, result):
        for entry in result.get("sizes", []):
            mb = entry["mb"]
            spent = self.marks[f"end-{mb}"] - self.marks[f"start-{mb}"]
            entry["cpu_ms"] = spent / 1e6 / len(entry["each"])
        return result


def run_program(binary, display, sizes, timeout, text):
    home = tempfile.mkdtemp(prefix="fenwo-bench-")
    server = TestServer()
    marks = CpuMarks(server)
    try:
        assets = os.path.join(home, "assets")
        os.makedirs(assets)
        shutil.copy(os.path.join(PAGES, "harness.js"), assets)
        with open(os.path.join(assets, "bench.html"), "w", encoding="utf-8") as f:
            f.write(page(OURS_JS, sizes, server.base, text))
        env = make_env(home, display, {
            "FENWO_TEST_ASSET_DIR": assets,
            "FENWO_TEST_START_URL": "tressal://localhost/bench.html",
        })
        proc = subprocess.Popen([binary], env=env, cwd=os.path.join(home, "home"),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        marks.pid = proc.pid
        try:
            return marks.per_call_ms(server.wait_report("bench", timeout=timeout))
        finally:
            proc.terminate()
            proc.wait(10)
    finally:
        server.close()
        shutil.rmtree(home, ignore_errors=True)


def build_baseline(work):
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"],
                           capture_output=True, text=True, check=True).stdout.split()
    binary = os.path.join(work, "bare")
    subprocess.run(["cc", "-O2", "-o", binary, os.path.join(HERE, "page_call_baseline.c"), *flags], check=True)
    return binary


def run_baseline(binary, display, sizes, timeout, parts, text):
    work = tempfile.mkdtemp(prefix="fenwo-bench-bare-")
    server = TestServer()
    marks = CpuMarks(server)
    try:
        page_path = os.path.join(work, "bench.html")
        with open(page_path, "w", encoding="utf-8") as f:
            f.write(page(BARE_JS % {"parts": "true" if parts else "false"}, sizes, server.base, text))
        proc = subprocess.Popen([binary, page_path], env=make_env(work, display), stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        marks.pid = proc.pid
        try:
            out, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return {"error": "timed out"}
        lines = out.strip().splitlines()
        return marks.per_call_ms(json.loads(lines[-1])) if lines else {"error": "no output"}
    finally:
        server.close()
        shutil.rmtree(work, ignore_errors=True)


def medians(results):
    """{mb: (round trip ms, cpu ms)} over the rounds: medians of per-round medians."""
    by_size = {}
    for result in results:
        for entry in result["sizes"]:
            trip = statistics.median(entry["each"])
            by_size.setdefault(entry["mb"], []).append((trip, entry["cpu_ms"]))
    return {mb: (statistics.median(t for t, _ in v), statistics.median(c for _, c in v)) for mb, v in by_size.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("FENWO_BUILD_DIR", os.path.join(REPO, "build")))
    parser.add_argument("--sizes", default="1,10,50", help="argument sizes in MB, comma-separated")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--texts", default="ascii,non-ascii", help="argument texts: ascii, non-ascii")
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    binary = os.path.abspath(os.path.join(args.build, "test-variant", "quennelbrackwood"))
    if not os.path.exists(binary):
        sys.exit(f"test build not found: {binary}")
    if shutil.which("cc") is None:
        sys.exit("no C compiler for the bare program")
    texts = args.texts.split(",")
    work = tempfile.mkdtemp(prefix="fenwo-bench-bare-build-")
    screen = VirtualDisplay(window_manager=None)
    runs = {(text, name): [] for text in texts for name in ("program", "bare", "bare, parts")}
    try:
        bare_binary = build_baseline(work)
        for _ in range(args.rounds):
            for text in texts:
                for name, run in (("program", lambda: run_program(binary, screen.name, sizes, args.timeout, text)),
                                  ("bare", lambda: run_baseline(bare_binary, screen.name, sizes, args.timeout,
                                                                False, text)),
                                  ("bare, parts", lambda: run_baseline(bare_binary, screen.name, sizes,
                                                                       args.timeout, True, text))):
                    result = run()
                    if "error" in result:
                        sys.exit(f"{name} ({text}): error: {result['error']}")
                    runs[(text, name)].append(result)
    finally:
        screen.stop()
        shutil.rmtree(work, ignore_errors=True)

    for text in texts:
        ours_m = medians(runs[(text, "program")])
        print(f"large {text} string argument (sizes in MB of UTF-16 units) to get_exe_dir, "
              f"medians over {args.rounds} rounds")
        for title, name in (("bare program posting the call as one string", "bare"),
                            ("bare program posting the call in the bridge's parts", "bare, parts")):
            theirs = medians(runs[(text, name)])
            print(f"beside the {title}:")
            print(f"{'size':>6}  {'round trip ms':>22}  {'main-thread CPU ms/call':>24}")
            print(f"{'':>6}  {'program':>8} {'bare':>7} {'ratio':>5}  {'program':>9} {'bare':>7} {'ratio':>6}")
            for mb in sizes:
                (ot, oc), (bt, bc) = ours_m[mb], theirs[mb]
                print(f"{mb:>4}MB  {ot:8.1f} {bt:7.1f} {ot / bt:5.2f}  {oc:9.1f} {bc:7.1f} {oc / bc:6.2f}")


if __name__ == "__main__":
    main()
