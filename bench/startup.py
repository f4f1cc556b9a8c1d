#!/usr/bin/python3
"""Start-up time and resident memory of the program beside a bare WebKitGTK
program, on the same machine in one run.

Starts its own Xvfb display with openbox and a loopback HTTP server whose page
posts a report at its load event. Each run starts one program with fresh XDG
folders and measures:
  exec -> shown  the X MapNotify of a top-level window of that process;
  exec -> load   the page's load event (performance.timeOrigin + now());
  CPU            user+system time of the process tree at the load report;
  RSS            VmRSS of the process and all its descendants (the web
                 engine's WebProcess and NetworkProcess) once the page is
                 loaded and again after a short settle time.
then closes the window and waits for every process of the run to end. All
programs share one private session bus, as on a desktop (--no-session-bus
runs them without one, as the end-to-end harness does). Runs alternate
between the programs:
  ours       the test build (build/test-variant/quennelbrackwood);
  bare       bench/bare_webview.c (compiled here): one 800x600 window, policy
             NEVER, our user agent, a one-line main-frame document-start script;
  bare+page  the same with our page script and developer extras on, so the
             page sees what it sees under ours.
Finally runs the bench_context Google Benchmark for build_app_context.

Usage: bench/startup.py [--build DIR] [--runs N] [--warmup N] [--settle S]
                        [--only ours,bare,bare+page] [--env NAME=VALUE]
                        [--no-session-bus] [--verbose]
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from conftest import TestServer, VirtualDisplay, make_env  # noqa: E402

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>start-up</title>
<style>body{font:16px sans-serif;margin:2em}</style></head>
<body><h1>start-up</h1><p>A small page that reports its load event.</p>
<script>
addEventListener('load', () => {
  const now = performance.timeOrigin + performance.now();
  const nav = performance.getEntriesByType('navigation')[0] || {};
  const run = new URLSearchParams(location.search).get('run');
  fetch('/report', {method: 'POST', headers: {'Content-Type': 'text/plain'},
    body: JSON.stringify({kind: 'load', run: run, load_ms: now, origin_ms: performance.timeOrigin,
                          response_end: nav.responseEnd, dom_loaded: nav.domContentLoadedEventStart,
                          load_start: nav.loadEventStart, user_agent: navigator.userAgent})});
});
</script></body></html>
"""


# --- X: map events of top-level windows, through libX11 -------------------

class _XMapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class _XReparentEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("parent", ctypes.c_ulong)]


class _XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xmap", _XMapEvent), ("xreparent", _XReparentEvent),
                ("pad", ctypes.c_long * 24)]


_REPARENT_NOTIFY, _MAP_NOTIFY = 21, 19
_SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
_XA_CARDINAL = 6


class MapWatcher:
    """Records when a top-level window of a given process becomes viewable.

    Listens to the root window's substructure: the window manager reparents a
    client into its frame (ReparentNotify) and then maps the frame
    (MapNotify); the client's _NET_WM_PID names the process."""

    def __init__(self, display_name):
        path = ctypes.util.find_library("X11") or "libX11.so.6"
        x = self.x = ctypes.CDLL(path)
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XEvent)]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
            ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        # Windows may vanish between an event and a query: ignore X errors
        # instead of the default handler's exit.
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._on_error = handler_type(lambda display, event: 0)
        x.XSetErrorHandler(self._on_error)

        self.dpy = x.XOpenDisplay(display_name.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display_name}")
        self.root = x.XDefaultRootWindow(self.dpy)
        self.pid_atom = x.XInternAtom(self.dpy, b"_NET_WM_PID", 0)
        x.XSelectInput(self.dpy, self.root, _SUBSTRUCTURE_NOTIFY_MASK)
        x.XFlush(self.dpy)
        self.frames = {}  # frame -> client
        self.maps = []  # (monotonic time, client window, pid)
        self.cond = threading.Condition()
        self._stop_r, self._stop_w = os.pipe()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _pid_of(self, window):
        kind, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        status = self.x.XGetWindowProperty(self.dpy, window, self.pid_atom, 0, 1, 0, _XA_CARDINAL, ctypes.byref(kind),
                                           ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after),
                                           ctypes.byref(data))
        pid = None
        if status == 0 and data.value:
            if count.value == 1 and fmt.value == 32:
                pid = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0]
            self.x.XFree(data)
        return pid

    def _loop(self):
        fd = self.x.XConnectionNumber(self.dpy)
        event = _XEvent()
        while True:
            while self.x.XPending(self.dpy):
                self.x.XNextEvent(self.dpy, ctypes.byref(event))
                now = time.monotonic()
                if event.type == _REPARENT_NOTIFY:
                    self.frames[event.xreparent.parent] = event.xreparent.window
                elif event.type == _MAP_NOTIFY and not event.xmap.override_redirect:
                    client = self.frames.get(event.xmap.window, event.xmap.window)
                    pid = self._pid_of(client)
                    if pid is not None:
                        with self.cond:
                            self.maps.append((now, client, pid))
                            self.cond.notify_all()
            ready, _, _ = select.select([fd, self._stop_r], [], [])
            if self._stop_r in ready:
                return

    def wait_mapped(self, pid, after, timeout):
        """(time, window id) of the first map of a window of `pid` after the
        monotonic time `after`."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for when, window, owner in self.maps:
                    if owner == pid and when >= after:
                        return when, window
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no window of process {pid} was shown")
                self.cond.wait(left)

    def close(self):
        os.write(self._stop_w, b"x")
        self.thread.join(5)
        self.x.XCloseDisplay(self.dpy)


# --- Processes --------------------------------------------------------------

def descendants(pid):
    """Every live descendant of `pid`, found through the ppid in /proc/*/stat."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces; fields resume after ')'.
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def proc_rss(pid):
    """VmRSS of /proc/<pid>/status in KiB; 0 once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def cpu_ms(pid):
    """User plus system CPU time of all threads of `pid` so far, in ms."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return 0.0
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


def memory(pid):
    """{"rss": KiB, "cpu": ms, "procs": {comm: rss KiB}, "pids": [...]} over
    the process tree of `pid`."""
    pids = [pid, *descendants(pid)]
    procs = {}
    for p in pids:
        name = "ui" if p == pid else comm(p)
        procs[name] = procs.get(name, 0) + proc_rss(p)
    return {"rss": sum(procs.values()), "cpu": sum(cpu_ms(p) for p in pids), "procs": procs, "pids": pids}


def become_subreaper():
    """Orphaned descendants (the engine's processes once their parent has
    gone, daemons started through the session bus) become our children
    instead of init's, so every process a run starts can be waited for."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_child_subreaper = 36
    if libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0) != 0:
        print("warning: cannot become a subreaper; stray processes may escape the clean-up")


def reap(pids):
    """Collects the exit status of those `pids` that are our (adopted) children."""
    for p in pids:
        try:
            os.waitpid(p, os.WNOHANG)
        except ChildProcessError:
            pass


def wait_gone(pids, timeout):
    """Waits (on pidfds) until every process in `pids` has ended; kills the
    ones still there at the deadline. Returns the pids that had to be killed."""
    fds = {}
    for p in pids:
        try:
            fds[os.pidfd_open(p)] = p
        except OSError:
            pass  # already gone
    killed = []
    poller = select.poll()
    for fd in fds:
        poller.register(fd, select.POLLIN)
    deadline = time.monotonic() + timeout
    live = dict(fds)
    while live:
        left = deadline - time.monotonic()
        if left <= 0:
            for fd, p in live.items():
                try:
                    signal.pidfd_send_signal(fd, signal.SIGKILL)
                    killed.append(p)
                except OSError:
                    pass
            break
        for fd, _ in poller.poll(left * 1000):
            poller.unregister(fd)
            live.pop(fd, None)
    for fd in fds:
        os.close(fd)
    return killed


# --- The programs -------------------------------------------------------------

def start_session_bus():
    """A private session bus, as every desktop session has one. Without it
    GLib autolaunches a bus through X for each program and the engine's
    accessibility bus starts from nothing, which is not what users see.
    Returns (process, address)."""
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = bus.stdout.readline().decode().strip()
    if not address:
        bus.kill()
        bus.wait()
        raise RuntimeError("dbus-daemon did not start")
    return bus, address


def cmake_setting(build, name, default):
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].rstrip("\n")
    except OSError:
        pass
    return default


def our_settings(build, work):
    """The user agent of the main window and our page script as built (with
    the build's settings filled in), written to a file for the bare program."""
    init = os.path.join(REPO, "app", "src", "utils", "init")
    with open(os.path.join(init, "main_window_config.json.in"), encoding="utf-8") as f:
        user_agent = json.load(f)["userAgent"]
    with open(os.path.join(init, "page_init_script.js"), "rb") as f:
        script = f.read().decode("utf-8")
    for name, default in (("FENWO_ANALYTICS_HOST", "www.googletagmanager.com"), ("FENWO_ANALYTICS_ID", "")):
        script = script.replace(f"@{name}@", cmake_setting(build, name, default))
    path = os.path.join(work, "page_init_script.js")
    with open(path, "wb") as f:
        f.write(script.encode("utf-8"))
    return user_agent, path


def compile_bare(work):
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"],
                           capture_output=True, text=True, check=True).stdout.split()
    binary = os.path.join(work, "bare_webview")
    subprocess.run(["cc", "-O2", "-Wall", "-o", binary, os.path.join(HERE, "bare_webview.c"), *flags], check=True)
    return binary


class Program:
    def __init__(self, name, argv, extra_env=None):
        self.name = name
        self.argv = argv  # the URL is appended per run
        self.extra_env = extra_env or {}


def one_run(program, run_id, display, server, watcher, settle, timeout):
    home = tempfile.mkdtemp(prefix="fenwo-startup-")
    url = f"{server.base}/start.html?run={run_id}"
    env = make_env(home, display, program.extra_env)
    if program.name == "ours":
        env["FENWO_TEST_START_URL"] = url
        argv = list(program.argv)
    else:
        argv = [*program.argv, url]
    result = {"program": program.name}
    start_mono, start_wall = time.monotonic(), time.time()
    # Output goes to files: a full pipe would stall the program.
    out_path, err_path = os.path.join(home, "stdout"), os.path.join(home, "stderr")
    with open(out_path, "wb") as out_file, open(err_path, "wb") as err_file:
        proc = subprocess.Popen(argv, env=env, cwd=os.path.join(home, "home"), stdout=out_file, stderr=err_file)
    pids = [proc.pid]
    window = None
    try:
        shown, window = watcher.wait_mapped(proc.pid, start_mono, timeout)
        result["shown_ms"] = (shown - start_mono) * 1000
        report = server.wait_report(lambda r: isinstance(r, dict) and r.get("run") == str(run_id), timeout=timeout)
        arrived = time.monotonic()
        result["load_ms"] = report["load_ms"] - start_wall * 1000
        result["nav_start_ms"] = report["origin_ms"] - start_wall * 1000
        result["report_arrival_ms"] = (arrived - start_mono) * 1000
        result["user_agent"] = report.get("user_agent")
        mem = memory(proc.pid)
        result["rss_load_kib"], result["cpu_load_ms"] = mem["rss"], mem["cpu"]
        if settle > 0:
            # A fixed quiet period: lets the engine finish painting and
            # freeing after the load before the second reading.
            time.sleep(settle)
            mem = memory(proc.pid)
        result["rss_kib"], result["procs"] = mem["rss"], mem["procs"]
        pids = mem["pids"]
    except (TimeoutError, AssertionError) as e:
        result["error"] = str(e)
        pids = [proc.pid, *descendants(proc.pid)]
    finally:
        if window is not None and proc.poll() is None:
            subprocess.run(["wmctrl", "-i", "-c", hex(window)], env=env, capture_output=True)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)
        result["exit_code"] = proc.returncode
        rest = [p for p in pids if p != proc.pid]
        result["killed_children"] = wait_gone(rest, 10)
        reap(rest)
        with open(out_path, encoding="utf-8", errors="replace") as f:
            match = re.search(r"load-finished (\d+\.\d+)", f.read())
        if match:
            result["load_finished_ms"] = float(match.group(1)) * 1000 - start_wall * 1000
        with open(err_path, encoding="utf-8", errors="replace") as f:
            err = f.read().strip()
        if err:
            result["stderr"] = err[-400:]
        shutil.rmtree(home, ignore_errors=True)
    return result


# --- Figures ----------------------------------------------------------------

def run_context_bench(build):
    binary = os.path.join(build, "bench", "bench_context")
    if not os.path.exists(binary):
        return None, f"{binary} not built (target bench_context)"
    out = subprocess.run([binary, "--benchmark_filter=^BM_build_app_context$", "--benchmark_repetitions=5",
                          "--benchmark_format=json"], capture_output=True, text=True)
    if out.returncode != 0:
        return None, out.stderr.strip()[-400:]
    data = json.loads(out.stdout)
    figures = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            figures[b["aggregate_name"]] = (b["real_time"], b["time_unit"])
    return figures, None


def summarize(results, names):
    table = {}
    for name in names:
        ok = [r for r in results if r["program"] == name and "error" not in r]
        if not ok:
            continue
        col = lambda key: [r[key] for r in ok if key in r]  # noqa: E731
        table[name] = {
            "runs": len(ok),
            "shown_med": statistics.median(col("shown_ms")), "shown_min": min(col("shown_ms")),
            "nav_med": statistics.median(col("nav_start_ms")),
            "load_med": statistics.median(col("load_ms")), "load_min": min(col("load_ms")),
            "cpu_med": statistics.median(col("cpu_load_ms")),
            "rss_load_med": statistics.median(col("rss_load_kib")) / 1024,
            "rss_med": statistics.median(col("rss_kib")) / 1024,
            "procs": {k: statistics.median([r["procs"].get(k, 0) for r in ok]) / 1024
                      for k in sorted({k for r in ok for k in r["procs"]})},
        }
    return table


def print_table(table, settle):
    print()
    print(f"{'program':<10} {'runs':>4} | {'exec->shown ms':>15} | {'exec->nav ms':>12} | {'exec->load ms':>15} |"
          f" {'CPU ms':>7} | {'RSS@load':>8} {'RSS':>8} MiB")
    print(f"{'':<10} {'':>4} | {'median':>7} {'min':>7} | {'median':>12} | {'median':>7} {'min':>7} |"
          f" {'median':>7} | {'median':>8} {'median':>8}")
    for name, t in table.items():
        print(f"{name:<10} {t['runs']:>4} | {t['shown_med']:7.1f} {t['shown_min']:7.1f} | {t['nav_med']:12.1f} |"
              f" {t['load_med']:7.1f} {t['load_min']:7.1f} | {t['cpu_med']:7.0f} |"
              f" {t['rss_load_med']:8.1f} {t['rss_med']:8.1f}")
    print("(exec->nav: to the page's performance.timeOrigin. CPU: user+system time of the process tree at the"
          " load report.")
    print(f" RSS: the process tree's summed VmRSS {settle:.1f} s after the load report; RSS@load: at the report)")
    print()
    for name, t in table.items():
        parts = ", ".join(f"{k} {v:.1f}" for k, v in t["procs"].items())
        print(f"  {name:<10} RSS by process (MiB, median): {parts}")
    if "ours" in table:
        ours = table["ours"]
        for other in ("bare", "bare+page"):
            if other not in table:
                continue
            b = table[other]
            print()
            print(f"ours vs {other}:")
            print(f"  CPU to load  median ratio {ours['cpu_med'] / b['cpu_med']:.3f}"
                  f"  ({ours['cpu_med'] - b['cpu_med']:+.0f} ms)")
            print(f"  exec->shown  median ratio {ours['shown_med'] / b['shown_med']:.3f}"
                  f"  ({ours['shown_med'] - b['shown_med']:+.1f} ms)")
            ratio = ours['load_med'] / b['load_med']
            verdict = "within" if ratio <= 1.05 else "OVER"
            print(f"  exec->load   median ratio {ratio:.3f}  ({ours['load_med'] - b['load_med']:+.1f} ms)"
                  f"  min ratio {ours['load_min'] / b['load_min']:.3f}   [{verdict} 5%]")
            diff = ours['rss_med'] - b['rss_med']
            verdict = "within" if diff <= 10 else "OVER"
            print(f"  RSS          difference {diff:+.1f} MiB (at load {ours['rss_load_med'] - b['rss_load_med']:+.1f})"
                  f"   [{verdict} 10 MiB]")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("FENWO_BUILD_DIR", os.path.join(REPO, "build")))
    parser.add_argument("--runs", type=int, default=10, help="measured runs per program")
    parser.add_argument("--warmup", type=int, default=1, help="unmeasured runs per program first")
    parser.add_argument("--settle", type=float, default=1.0, help="seconds after load before the RSS reading")
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("--only", default="ours,bare,bare+page", help="comma-separated programs to run")
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE for every program (investigation)")
    parser.add_argument("--no-session-bus", action="store_true",
                        help="run without a session bus, as the end-to-end harness does")
    parser.add_argument("--verbose", action="store_true", help="print every run")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    ours_bin = os.path.join(build, "test-variant", "quennelbrackwood")
    if not os.path.exists(ours_bin):
        sys.exit(f"test build not found: {ours_bin}")
    extra = dict(item.split("=", 1) for item in args.env)

    become_subreaper()
    work = tempfile.mkdtemp(prefix="fenwo-startup-bin-")
    server = TestServer()
    server.route("/start.html", PAGE)
    bus = None
    if not args.no_session_bus:
        bus, address = start_session_bus()
        extra.setdefault("DBUS_SESSION_BUS_ADDRESS", address)
    screen = VirtualDisplay()
    display = screen.name
    watcher = MapWatcher(display)
    try:
        bare_bin = compile_bare(work)
        user_agent, script = our_settings(build, work)
        programs = {
            "ours": Program("ours", [ours_bin], extra),
            "bare": Program("bare", [bare_bin, "--user-agent", user_agent], extra),
            "bare+page": Program("bare+page", [bare_bin, "--user-agent", user_agent, "--script", script,
                                               "--devtools"], extra),
        }
        names = [n for n in args.only.split(",") if n in programs]
        print("load average at start: " + " ".join(f"{v:.1f}" for v in os.getloadavg()) + f" ({os.cpu_count()} CPUs)")
        print(f"display {display}, server {server.base}, "
              f"session bus {'none' if bus is None else extra['DBUS_SESSION_BUS_ADDRESS']}, {args.runs} runs per"
              f" program (+{args.warmup} warm-up), order rotating: {', '.join(names)}")
        results = []
        run_id = 0
        for i in range(args.warmup + args.runs):
            order = names[i % len(names):] + names[:i % len(names)]
            for name in order:
                run_id += 1
                r = one_run(programs[name], run_id, display, server, watcher, args.settle, args.timeout)
                if "error" in r:
                    print(f"  run {run_id} {name}: error: {r['error']} {r.get('stderr', '')}")
                elif args.verbose:
                    print(f"  run {run_id:3d} {name:<10} shown {r['shown_ms']:7.1f}  nav {r['nav_start_ms']:7.1f}"
                          f"  load {r['load_ms']:7.1f}  report {r['report_arrival_ms']:7.1f}"
                          + (f"  load-finished {r['load_finished_ms']:7.1f}" if "load_finished_ms" in r else "")
                          + f"  cpu {r['cpu_load_ms']:6.0f}  rss {r['rss_kib'] / 1024:6.1f} MiB  exit {r['exit_code']}"
                          + ("  (warm-up)" if i < args.warmup else ""))
                if r.get("exit_code") != 0 and "error" not in r:
                    print(f"  run {run_id} {name}: exit code {r['exit_code']} {r.get('stderr', '')}")
                if r.get("killed_children"):
                    print(f"  run {run_id} {name}: had to kill leftover processes {r['killed_children']}")
                if i >= args.warmup:
                    results.append(r)
        user_agents = {r["program"]: r.get("user_agent") for r in results if "error" not in r}
        if len(set(user_agents.values())) > 1:
            print(f"warning: the page saw different user agents: {user_agents}")
        print_table(summarize(results, names), args.settle)
        print("load average at end: " + " ".join(f"{v:.1f}" for v in os.getloadavg()))
    finally:
        watcher.close()
        if bus is not None:
            bus.terminate()
            bus.wait(5)
        # What the bus started (the accessibility bus and registry) ends with it.
        strays = [p for p in descendants(os.getpid()) if p not in screen.pids()]
        killed = wait_gone(strays, 10)
        reap(strays)
        if killed:
            print(f"had to kill leftover processes: {', '.join(f'{p}' for p in killed)}")
        screen.stop()
        server.close()
        shutil.rmtree(work, ignore_errors=True)

    print()
    figures, error = run_context_bench(build)
    if figures is None:
        print(f"build_app_context: not measured: {error}")
    else:
        parts = [f"{k} {v:.1f} {u}" for k, (v, u) in figures.items() if k != "cv"]
        if "cv" in figures:
            parts.append(f"cv {figures['cv'][0] * 100:.0f}%")
        print("build_app_context (bench_context, Google Benchmark, 5 repetitions): " + ", ".join(parts))


if __name__ == "__main__":
    main()
