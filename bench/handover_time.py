#!/usr/bin/python3
"""How long a later launch takes to hand over to the running copy and end.

Starts its own Xvfb display with openbox, a loopback page and one running
copy of the test build, then measures, each over N runs:
  later launch    exec -> exit of a later copy with arguments (exit code 0);
  context only    exec -> exit of a later copy whose context build fails on
                  purpose (exit code 101): the part before the guard runs;
  endpoint trip   connect -> answer of one hand-over sent straight to the
                  running copy's endpoint: the guard's own share, including
                  the callback on the running copy's main thread.

Usage: bench/handover_time.py [--build DIR] [--runs N]
"""

import argparse
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from conftest import TestServer, VirtualDisplay, list_windows, make_env, wait_until  # noqa: E402

IDENTIFIER = "com.larkspire.fenwo.desktop"


def summary(name, seconds):
    ms = [s * 1000 for s in seconds]
    print(f"{name:15} min {min(ms):7.1f} ms   median {statistics.median(ms):7.1f} ms   max {max(ms):7.1f} ms"
          f"   ({len(ms)} runs)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--runs", type=int, default=10)
    opts = parser.parse_args()
    binary = os.path.abspath(os.path.join(opts.build, "test-variant", "quennelbrackwood"))

    screen = VirtualDisplay()
    display = screen.name
    server = TestServer()
    server.route("/game.html", "<!doctype html><html><body>game</body></html>")
    home = tempfile.mkdtemp(prefix="fenwo-handover-")
    env = make_env(home, display, {"FENWO_TEST_START_URL": server.base + "/game.html"})
    cwd = os.path.join(home, "home")
    first = subprocess.Popen([binary], env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: any(pid == first.pid for _w, pid, _t in list_windows(env)), timeout=30,
                   message="the running copy's window")

        def timed_launch(extra_env, expected):
            started = time.monotonic()
            code = subprocess.run([binary, "--open", "file.txt"], env=dict(env, **extra_env), cwd=cwd,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30).returncode
            elapsed = time.monotonic() - started
            assert code == expected, f"exit code {code}, expected {expected}"
            return elapsed

        summary("later launch", [timed_launch({}, 0) for _ in range(opts.runs)])
        summary("context only", [timed_launch({"FENWO_TEST_FAIL_CONTEXT": "1"}, 101) for _ in range(opts.runs)])

        path = os.path.join(home, "runtime", IDENTIFIER, IDENTIFIER + "-sic")
        text = b"/bench|quennelbrackwood|--open|file.txt\0"
        trips = []
        for _ in range(opts.runs):
            started = time.monotonic()
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(path)
                s.sendall(struct.pack("<II", 1542, len(text)) + text)
                assert s.recv(1) == b"\x01"
            trips.append(time.monotonic() - started)
        summary("endpoint trip", trips)
    finally:
        first.terminate()
        first.wait(10)
        server.close()
        screen.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
