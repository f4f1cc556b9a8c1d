#!/usr/bin/python3
"""Round trip of a quick page command, measured from inside a page.

Runs the test build of the program under its own Xvfb display with a local
page that calls get_exe_dir thousands of times, then a bare WebKitGTK program
(bench/page_call_baseline.c, compiled here) whose page makes the same number
of calls through the engine's own script-message reply. Prints median and p99
round trip, calls per second (one at a time and with many in flight) and, for
the program, events per second delivered to the page.

Usage: bench/page_call_roundtrip.py [--build DIR] [--calls N] [--events N]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from conftest import PAGES, TestServer, VirtualDisplay, make_env  # noqa: E402

# The measuring script; CALL_ONCE, SEND_RESULT and EVENTS are set per program.
BENCH_JS = r"""
const N = %(calls)d, IN_FLIGHT = 64, BATCH = 10;
function quantile(sorted, q) { return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]; }
function timerResolution() {
  let best = Infinity;
  for (let i = 0; i < 200; i++) {
    const a = performance.now(); let b = a;
    while (b === a) b = performance.now();
    best = Math.min(best, b - a);
  }
  return best;
}
async function sequential(n) {
  const each = [];
  const start = performance.now();
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    await callOnce();
    each.push(performance.now() - t);
  }
  return {total: performance.now() - start, each: each};
}
async function batched(n) {
  const per = [];
  for (let i = 0; i < n / BATCH; i++) {
    const t = performance.now();
    for (let j = 0; j < BATCH; j++) await callOnce();
    per.push((performance.now() - t) / BATCH);
  }
  return per;
}
async function concurrent(n, run) {
  let next = 0;
  const start = performance.now();
  async function lane() { while (next < n) { next++; await run(); } }
  await Promise.all(Array.from({length: IN_FLIGHT}, lane));
  return performance.now() - start;
}
async function main() {
  const result = {resolution_ms: timerResolution()};
  const probe = await callOnce();
  result.sample_reply = probe;
  await sequential(200);  // warm-up
  const seq = await sequential(N);
  const sorted = seq.each.slice().sort((a, b) => a - b);
  result.median_ms = quantile(sorted, 0.5);
  result.p99_ms = quantile(sorted, 0.99);
  result.sequential_per_s = N / (seq.total / 1000);
  const per = (await batched(N)).sort((a, b) => a - b);
  result.batch_median_ms = quantile(per, 0.5);
  result.batch_p99_ms = quantile(per, 0.99);
  result.concurrent_per_s = N / ((await concurrent(N, callOnce)) / 1000);
  if (EVENTS > 0) {
    try { result.events_per_s = await events(EVENTS); } catch (e) { result.events_error = String(e); }
  }
  result.calls = N;
  await sendResult(result);
}
main().catch((e) => sendResult({error: String(e)}));
"""

OURS_JS = r"""
const EVENTS = %(events)d;
const ipc = window.__TRESSAL_IPC__;
function callOnce() { return ipc.invoke("get_exe_dir", {}); }
function sendResult(obj) {
  obj.kind = "bench";
  return fetch(new URLSearchParams(location.search).get("server") + "/report",
               {method: "POST", body: JSON.stringify(obj), headers: {"Content-Type": "text/plain"}});
}
// Page-emitted events go through the native side to every listening page.
async function events(n) {
  let received = 0, done;
  const all = new Promise((r) => { done = r; });
  await ipc.listen("bench-tick", () => { if (++received === n) done(); });
  const start = performance.now();
  await concurrent(n, () => ipc.emit("bench-tick", received));
  await all;
  return n / ((performance.now() - start) / 1000);
}
"""

BARE_JS = r"""
const EVENTS = 0;
function callOnce() { return window.webkit.messageHandlers.call.postMessage("get_exe_dir"); }
function sendResult(obj) { window.webkit.messageHandlers.done.postMessage(JSON.stringify(obj)); return Promise.resolve(); }
"""


def page(program_js, calls, events):
    script = (program_js % {"events": events}) + (BENCH_JS % {"calls": calls})
    return f"<!doctype html><html><head><title>bench</title></head><body><script>{script}</script></body></html>"


def run_program(binary, display, calls, events, timeout):
    home = tempfile.mkdtemp(prefix="fenwo-bench-")
    server = TestServer()
    try:
        assets = os.path.join(home, "assets")
        os.makedirs(assets)
        shutil.copy(os.path.join(PAGES, "harness.js"), assets)
        with open(os.path.join(assets, "bench.html"), "w", encoding="utf-8") as f:
            f.write(page(OURS_JS, calls, events))
        env = make_env(home, display, {
            "FENWO_TEST_ASSET_DIR": assets,
            "FENWO_TEST_START_URL": "tressal://localhost/bench.html?server=" + server.base,
        })
        proc = subprocess.Popen([binary], env=env, cwd=os.path.join(home, "home"),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return server.wait_report("bench", timeout=timeout)
        finally:
            proc.terminate()
            proc.wait(10)
    finally:
        server.close()
        shutil.rmtree(home, ignore_errors=True)


def run_baseline(display, calls, timeout):
    if shutil.which("cc") is None:
        return {"error": "no C compiler"}
    work = tempfile.mkdtemp(prefix="fenwo-bench-bare-")
    try:
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"],
                               capture_output=True, text=True, check=True).stdout.split()
        binary = os.path.join(work, "bare")
        subprocess.run(["cc", "-O2", "-o", binary, os.path.join(HERE, "page_call_baseline.c"), *flags], check=True)
        page_path = os.path.join(work, "bench.html")
        with open(page_path, "w", encoding="utf-8") as f:
            f.write(page(BARE_JS, calls, 0))
        env = make_env(work, display)
        out = subprocess.run([binary, page_path], env=env, capture_output=True, text=True, timeout=timeout)
        line = out.stdout.strip().splitlines()
        return json.loads(line[-1]) if line else {"error": out.stderr[-500:]}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def show(name, r):
    if "error" in r:
        print(f"{name}: error: {r['error']}")
        return
    fine = r["resolution_ms"] <= 0.05
    print(f"{name}:")
    print(f"  timer resolution in the page     {r['resolution_ms'] * 1000:.1f} us")
    if fine:
        print(f"  round trip, each call timed      median {r['median_ms'] * 1000:.0f} us"
              f"   p99 {r['p99_ms'] * 1000:.0f} us   ({r['calls']} calls)")
    # With a coarse page timer, per-call figures come from batches of 10
    # sequential calls (their p99 smooths single slow calls).
    print(f"  round trip, batches of 10        median {r['batch_median_ms'] * 1000:.0f} us"
          f"   p99 {r['batch_p99_ms'] * 1000:.0f} us   ({r['calls']} calls)")
    print(f"  calls per second, one at a time  {r['sequential_per_s']:.0f}")
    print(f"  calls per second, 64 in flight   {r['concurrent_per_s']:.0f}")
    if "events_per_s" in r:
        print(f"  events per second to the page    {r['events_per_s']:.0f}")
    if "events_error" in r:
        print(f"  events per second to the page    not measured: {r['events_error']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("FENWO_BUILD_DIR", os.path.join(REPO, "build")))
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--events", type=int, default=5000)
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--no-baseline", action="store_true")
    args = parser.parse_args()

    binary = os.path.abspath(os.path.join(args.build, "test-variant", "quennelbrackwood"))
    if not os.path.exists(binary):
        sys.exit(f"test build not found: {binary}")
    screen = VirtualDisplay(window_manager=None)
    display = screen.name
    try:
        ours = run_program(binary, display, args.calls, args.events, args.timeout)
        show("page-call channel (get_exe_dir)", ours)
        if not args.no_baseline:
            bare = run_baseline(display, args.calls, args.timeout)
            show("bare WebKitGTK script-message reply (same work)", bare)
            if "error" not in ours and "error" not in bare:
                print(f"channel / bare: round trip (batch median) "
                      f"{ours['batch_median_ms'] / bare['batch_median_ms']:.2f}x, "
                      f"one-at-a-time time per call {bare['sequential_per_s'] / ours['sequential_per_s']:.2f}x, "
                      f"64-in-flight time per call {bare['concurrent_per_s'] / ours['concurrent_per_s']:.2f}x")
    finally:
        screen.stop()


if __name__ == "__main__":
    main()
