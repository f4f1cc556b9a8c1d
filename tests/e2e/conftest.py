"""End-to-end harness: the real program (test build) in a real window under
Xvfb with openbox, against a real HTTP server on loopback.

Fixtures:
  display   -- (session) an Xvfb display with openbox running; DISPLAY value.
               VirtualDisplay starts one outside pytest (the benches use it).
  server    -- a threaded HTTP server on 127.0.0.1 (see TestServer): serve
               pages with server.route(path, body, content_type), read what
               pages report with server.next_report(timeout); every request
               is recorded in server.requests.
  launch    -- launch(start_url=None, pages=None, env=None, args=()) starts
               the test build with its own XDG folders; `pages` maps file
               names to contents served on the local origin
               (tressal://localhost/<name>). Returns an App (see below).
  local_page_url(name) -- "tressal://localhost/" + name.

Pages may load "/harness.js" (tests/e2e/pages/harness.js) on the local origin,
which gives them call(cmd, args) -> {ok, value} and report(obj).
"""

import http.server
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("FENWO_BUILD_DIR", os.path.join(REPO, "build"))
TEST_BIN = os.environ.get("FENWO_TEST_BIN", os.path.join(BUILD, "test-variant", "quennelbrackwood"))
PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages")
LOCAL_ORIGIN = "tressal://localhost"


def wait_until(predicate, timeout=10.0, interval=0.02, message="condition"):
    """Waits for predicate() to be truthy, with a deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {message}")
        time.sleep(interval)


class VirtualDisplay:
    """An Xvfb display of its own and, unless window_manager is None, openbox
    managing its windows. name is the DISPLAY value; stop() ends both."""

    def __init__(self, window_manager="openbox"):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            self.name = ":" + pipe.readline().strip()
        self.wm = None
        if window_manager is not None:
            env = dict(os.environ, DISPLAY=self.name)
            self.wm = subprocess.Popen([window_manager, "--sm-disable"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # openbox owns the WM selection once it manages windows; wmctrl -m says so.
            wait_until(lambda: subprocess.run(["wmctrl", "-m"], env=env, capture_output=True).returncode == 0,
                       message="the window manager")

    def pids(self):
        return [p.pid for p in (self.wm, self.xvfb) if p is not None]

    def stop(self):
        for proc in (self.wm, self.xvfb):
            if proc is not None:
                proc.terminate()
        for proc in (self.wm, self.xvfb):
            if proc is not None:
                proc.wait(5)


@pytest.fixture(scope="session")
def display():
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed")
    screen = VirtualDisplay()
    os.environ["DISPLAY"] = screen.name
    yield screen.name
    screen.stop()


class TestServer:
    def __init__(self):
        self.routes = {}
        self.requests = []
        self.reports = queue.Queue()
        self.all_reports = []
        self.cond = threading.Condition()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _record(self, body=b""):
                outer.requests.append({"method": self.command, "path": self.path,
                                       "headers": dict(self.headers.items()), "body": body})

            def do_OPTIONS(self):
                self._record()
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Access-Control-Allow-Methods", "GET, POST")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                self._record(body)
                if self.path.startswith("/report"):
                    try:
                        report = json.loads(body.decode("utf-8"))
                    except ValueError:
                        report = {"unparsed": body.decode("utf-8", "replace")}
                    outer.reports.put(report)
                    with outer.cond:
                        outer.all_reports.append(report)
                        outer.cond.notify_all()
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_GET(self):
                self._record()
                route = outer.routes.get(self.path.split("?")[0])
                if route is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if callable(route):
                    route(self)
                    return
                body, ctype = route
                data = body.encode("utf-8") if isinstance(body, str) else body
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(data)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def route(self, path, body, content_type="text/html; charset=utf-8"):
        """Serves `body` at `path`; `body` may be a callable(handler)."""
        self.routes[path] = body if callable(body) else (body, content_type)

    def next_report(self, timeout=15.0):
        try:
            return self.reports.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no report from the page in time")

    def wait_report(self, kind, timeout=15.0, seen=0):
        """The first report (after the first `seen`) whose "kind" is `kind`;
        `kind` may also be a predicate over reports."""
        match = kind if callable(kind) else (lambda r: isinstance(r, dict) and r.get("kind") == kind)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for report in self.all_reports[seen:]:
                    if match(report):
                        return report
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {kind!r} report from the page in time")
                self.cond.wait(left)

    def requests_for(self, path):
        return [r for r in self.requests if r["path"].split("?")[0] == path]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server():
    s = TestServer()
    yield s
    s.close()


def list_windows(env):
    """(id, pid, title) of every window the window manager manages."""
    out = subprocess.run(["wmctrl", "-l", "-p"], env=env, capture_output=True, text=True).stdout
    windows = []
    for line in out.splitlines():
        parts = line.split(None, 4)
        if len(parts) >= 4:
            windows.append((parts[0], int(parts[2]), parts[4] if len(parts) == 5 else ""))
    return windows


class App:
    """One running copy of the program."""

    def __init__(self, proc, home, env):
        self.proc = proc
        self.home = home
        self.env = env

    @property
    def data_dir(self):
        return os.path.join(self.home, "data", "com.larkspire.fenwo.desktop")

    @property
    def store_path(self):
        return os.path.join(self.data_dir, "app_data.json")

    def windows(self, name="Fenwo"):
        """Ids of this copy's mapped top-level windows with that title."""
        return [w for w, pid, title in list_windows(self.env) if pid == self.proc.pid and title == name]

    def wait_window(self, timeout=15.0, name="Fenwo"):
        return wait_until(lambda: self.windows(name), timeout, message="the window")[0]

    def wait_exit(self, timeout=15.0):
        return self.proc.wait(timeout)

    def stderr_text(self):
        return self.proc.stderr.read().decode("utf-8", "replace") if self.proc.stderr else ""

    def close_window(self, window_id):
        subprocess.run(["wmctrl", "-i", "-c", window_id], env=self.env, check=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


@pytest.fixture
def home_dir():
    d = tempfile.mkdtemp(prefix="fenwo-e2e-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def make_env(home, display_name, extra=None):
    for sub in ("data", "config", "cache", "runtime", "home"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    os.chmod(os.path.join(home, "runtime"), 0o700)
    env = dict(os.environ)
    env.update({
        "DISPLAY": display_name,
        "HOME": os.path.join(home, "home"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
        "NO_AT_BRIDGE": "1",
        "LANG": "C.UTF-8",
    })
    env.pop("FENWO_TEST_FAIL_CONTEXT", None)
    env.pop("FENWO_TEST_HOLD_START", None)
    if extra:
        env.update(extra)
    return env


def local_page_url(name):
    return f"{LOCAL_ORIGIN}/{name}"


@pytest.fixture
def launch(display, home_dir):
    if not os.path.exists(TEST_BIN):
        pytest.skip(f"test build not found at {TEST_BIN}")
    started = []

    def _launch(start_url=None, pages=None, env=None, args=(), binary=TEST_BIN, home=None):
        home = home or home_dir
        assets = os.path.join(home, "assets")
        os.makedirs(assets, exist_ok=True)
        shutil.copy(os.path.join(PAGES, "harness.js"), os.path.join(assets, "harness.js"))
        for name, content in (pages or {}).items():
            path = os.path.join(assets, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
        extra = {"FENWO_TEST_ASSET_DIR": assets}
        if start_url:
            extra["FENWO_TEST_START_URL"] = start_url
        extra.update(env or {})
        full_env = make_env(home, display, extra)
        proc = subprocess.Popen([binary, *args], env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                cwd=os.path.join(home, "home"))
        app = App(proc, home, full_env)
        started.append(app)
        return app

    yield _launch
    for app in started:
        app.stop()
