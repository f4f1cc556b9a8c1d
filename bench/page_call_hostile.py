#!/usr/bin/python3
"""What a hostile page's long calls cost the program: one call of ~200 MB of
non-ASCII text (UTF-8 writes it in two and three bytes) from a remote page,
once for a command the page has no grant for (refused from the call's head)
and once for one it has (read whole), and ten calls of ~20 MB sent at once;
then a quick call, which must still be answered. Beside them, the same
UTF-8 sizes of ASCII text from a local page, through the same command.

For each case it prints the UI process's main-thread CPU time over the case
(/proc/<pid>/task/<pid>/schedstat) and its peak resident memory above what it
held before the case (VmHWM, reset through /proc/<pid>/clear_refs).

Usage: bench/page_call_hostile.py [--build DIR] [--mb 200] [--each-mb 20] [--count 10]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from conftest import PAGES, TestServer, VirtualDisplay, make_env  # noqa: E402

# CASES: [name, command, units per call, calls at once, text]. Each case is
# bracketed by marks; a quick call after each shows the program answers.
PAGE_JS = r"""
const CASES = %(cases)s, SERVER = %(server)s;
const ipc = window.__TRESSAL_IPC__;
function mark(name) { return fetch(SERVER + "/mark?name=" + name, {cache: "no-store"}); }
function settle(p) { return p.then((v) => ({ok: true}), (e) => ({ok: false, error: String(e).slice(0, 100)})); }
async function main() {
  const out = [];
  for (const [name, cmd, units, count, unit] of CASES) {
    let text = unit.repeat(units / unit.length);
    const args = cmd === "plugin:event|emit" ? {event: "bench-unheard", payload: text} : {pad: text};
    text = null;
    await mark("start-" + name);
    const replies = await Promise.all(Array.from({length: count}, () => settle(ipc.invoke(cmd, args))));
    await mark("end-" + name);
    const quick = await settle(ipc.invoke("plugin:event|emit", {event: "bench-unheard", payload: 1}));
    out.push({name: name, replies: replies, quick: quick});
  }
  await fetch(SERVER + "/report", {method: "POST", body: JSON.stringify({kind: "bench", cases: out})});
}
main().catch((e) => fetch(SERVER + "/report", {method: "POST", body: JSON.stringify({kind: "bench", error: String(e)})}));
"""


class Marks:
    """Serves /mark: at "start-" resets the peak and records main-thread CPU
    and resident memory; at "end-" records CPU and the peak."""

    def __init__(self, server):
        self.pid = None
        self.figures = {}
        self.lock = threading.Lock()
        server.route("/mark", self._mark)

    def _read_status(self, field):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def _mark(self, handler):
        name = handler.path.split("name=", 1)[-1]
        when, case = name.split("-", 1)
        if when == "start":
            with open(f"/proc/{self.pid}/clear_refs", "w") as f:
                f.write("5")
        with open(f"/proc/{self.pid}/task/{self.pid}/schedstat") as f:
            cpu = int(f.read().split()[0])
        with self.lock:
            entry = self.figures.setdefault(case, {})
            if when == "start":
                entry["cpu0"], entry["rss0"] = cpu, self._read_status("VmRSS")
            else:
                entry["cpu1"], entry["peak"] = cpu, self._read_status("VmHWM")
        handler.send_response(204)
        handler.send_header("Access-Control-Allow-Origin", "*")
        handler.send_header("Content-Length", "0")
        handler.end_headers()


def run(binary, display, cases, remote, timeout):
    home = tempfile.mkdtemp(prefix="fenwo-bench-")
    server = TestServer()
    marks = Marks(server)
    try:
        html = ("<!doctype html><html><body><script>" +
                PAGE_JS % {"cases": cases, "server": repr(server.base).replace("'", '"')} +
                "</script></body></html>")
        extra = {}
        if remote:
            server.route("/hostile.html", html)
            extra["FENWO_TEST_START_URL"] = server.base + "/hostile.html"
        else:
            assets = os.path.join(home, "assets")
            os.makedirs(assets)
            shutil.copy(os.path.join(PAGES, "harness.js"), assets)
            with open(os.path.join(assets, "bench.html"), "w", encoding="utf-8") as f:
                f.write(html)
            extra["FENWO_TEST_ASSET_DIR"] = assets
            extra["FENWO_TEST_START_URL"] = "tressal://localhost/bench.html"
        proc = subprocess.Popen([binary], env=make_env(home, display, extra), cwd=os.path.join(home, "home"),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        marks.pid = proc.pid
        try:
            report = server.wait_report("bench", timeout=timeout)
            alive = proc.poll() is None
        finally:
            proc.terminate()
            proc.wait(10)
        return report, marks.figures, alive
    finally:
        server.close()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("FENWO_BUILD_DIR", os.path.join(REPO, "build")))
    parser.add_argument("--mb", type=int, default=200, help="UTF-8 size of the one long call")
    parser.add_argument("--each-mb", type=int, default=20, help="UTF-8 size of each of the calls sent at once")
    parser.add_argument("--count", type=int, default=10)
    parser.add_argument("--timeout", type=float, default=600)
    args = parser.parse_args()
    binary = os.path.abspath(os.path.join(args.build, "test-variant", "quennelbrackwood"))
    if not os.path.exists(binary):
        sys.exit(f"test build not found: {binary}")

    # "\u00e9\u4e2d" is 5 UTF-8 bytes in 2 units.
    mib = 1 << 20
    big, each = args.mb * mib * 2 // 5 // 2 * 2, args.each_mb * mib * 2 // 5 // 2 * 2
    non_ascii = "\u00e9\u4e2d"

    remote_cases = json.dumps([
        ["refused", "get_exe_dir", big, 1, non_ascii],
        ["read", "plugin:event|emit", big, 1, non_ascii],
        ["at-once", "plugin:event|emit", each, args.count, non_ascii],
    ])
    # The same command with ASCII text of the same UTF-8 size, from a local page.
    local_cases = json.dumps([
        ["ascii-same-size", "plugin:event|emit", args.mb * mib, 1, "x"],
        ["ascii-same-size-at-once", "plugin:event|emit", args.each_mb * mib, args.count, "x"],
    ])
    screen = VirtualDisplay(window_manager=None)
    try:
        results = [run(binary, screen.name, remote_cases, True, args.timeout),
                   run(binary, screen.name, local_cases, False, args.timeout)]
    finally:
        screen.stop()
    print(f"long calls: one of {big} UTF-16 units ({args.mb} MB of UTF-8 when non-ASCII), "
          f"{args.count} of {each} units at once")
    print(f"{'case':>26} {'replies':>22} {'quick call':>10} {'main CPU ms':>12} {'peak MB above start':>20}")
    for report, figures, alive in results:
        if "error" in report:
            sys.exit("page error: " + report["error"])
        for case in report["cases"]:
            fig = figures[case["name"]]
            oks = sum(1 for r in case["replies"] if r["ok"])
            first_error = next((r["error"] for r in case["replies"] if not r["ok"]), "")
            replies = f"{oks} ok, {len(case['replies']) - oks} failed"
            print(f"{case['name']:>26} {replies:>22} {'answered' if case['quick']['ok'] else 'FAILED':>10} "
                  f"{(fig['cpu1'] - fig['cpu0']) / 1e6:12.1f} {(fig['peak'] - fig['rss0']) / mib:20.1f}"
                  + (f"  ({first_error})" if first_error else ""))
        print(f"{'':>26} program {'alive' if alive else 'ENDED'}")


if __name__ == "__main__":
    main()
