"""Window geometry kept in app_data.json: the real program under Xvfb with
openbox, the window moved, resized, maximized and made full screen by the
window system, the file read from disk.

Saves replace the file by renaming a new one over it, so every save is one
rename into the data folder: an inotify watch on the folder counts them and
wakes the test when one lands.
"""

import ctypes
import ctypes.util
import json
import os
import select
import struct
import subprocess
import time

import pytest

from conftest import wait_until

IDENTIFIER = "com.larkspire.fenwo.desktop"
START_PATH = "/download/web/index.html"

IN_MOVED_TO = 0x00000080
IN_CLOSE_WRITE = 0x00000008
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


class SaveWatch:
    """Counts the renames of app_data.json into its folder."""

    def __init__(self, folder, name="app_data.json"):
        os.makedirs(folder, exist_ok=True)
        self.path = os.path.join(folder, name)
        self.name = name.encode()
        self.fd = _libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        wd = _libc.inotify_add_watch(self.fd, folder.encode(), IN_MOVED_TO | IN_CLOSE_WRITE)
        assert wd >= 0, os.strerror(ctypes.get_errno())
        self.saves = 0
        self.inodes = []

    def _drain(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], max(0.0, timeout))
        if not ready:
            return
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return
        offset = 0
        while offset < len(data):
            _wd, mask, _cookie, length = struct.unpack_from("iIII", data, offset)
            name = data[offset + 16:offset + 16 + length].rstrip(b"\0")
            offset += 16 + length
            if name == self.name and mask & (IN_MOVED_TO | IN_CLOSE_WRITE):
                self.saves += 1
                try:
                    self.inodes.append(os.stat(self.path).st_ino)
                except FileNotFoundError:
                    pass

    def wait_for(self, predicate, timeout=15.0, message="the stored state"):
        """Waits, event by event, until predicate(read_store()) holds."""
        deadline = time.monotonic() + timeout
        while True:
            self._drain(0)
            state = read_store(self.path)
            if state is not None and predicate(state):
                return state
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"timed out waiting for {message}; file holds {state!r}")
            self._drain(remaining)

    def quiet(self, period=0.4, timeout=15.0):
        """Waits until no save has come for `period` seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            before = self.saves
            self._drain(period)
            if self.saves == before:
                return
        raise AssertionError("saves never stopped")

    def close(self):
        os.close(self.fd)


def read_store(path):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
    except FileNotFoundError:
        return None
    try:
        return json.loads(text)
    except (ValueError, RecursionError):
        # A damaged or absurdly deep file that the program has not replaced yet.
        return None


def tool(app, *args):
    subprocess.run(list(args), env=app.env, check=True, capture_output=True)


def window_geometry(app, wid):
    """Outer position of the frame and inner size, as the program stores them."""
    out = subprocess.run(["xwininfo", "-id", wid], env=app.env, capture_output=True, text=True, check=True).stdout
    values = {}
    for line in out.splitlines():
        if ":" in line:
            key, _, value = line.strip().partition(":")
            values[key.strip()] = value.strip()
    # The client's absolute origin less its offset inside the frame.
    x = int(values["Absolute upper-left X"]) - int(values["Relative upper-left X"])
    y = int(values["Absolute upper-left Y"]) - int(values["Relative upper-left Y"])
    return x, y, int(values["Width"]), int(values["Height"])


def net_wm_state(app, wid):
    return subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], env=app.env,
                          capture_output=True, text=True).stdout


@pytest.fixture
def game(server, launch, home_dir):
    """Starts the program on a loopback start page, with a watch on its data folder."""
    server.route(START_PATH, "<!doctype html><title>game</title><p>game</p>")
    folder = os.path.join(home_dir, "data", IDENTIFIER)
    watches = []

    def _start(prepared=None, watch=True):
        if prepared is not None:
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "app_data.json"), "w", encoding="utf-8") as f:
                f.write(prepared)
        if watch:
            watch = SaveWatch(folder)
            watches.append(watch)
        app = launch(start_url=server.base + START_PATH)
        wid = app.wait_window()
        return app, wid, watch

    yield _start
    for watch in watches:
        watch.close()


def settled(app, wid, watch):
    """Waits for the save that the start-up placement causes."""
    return watch.wait_for(lambda s: "window_position" in s and "window_size" in s, message="the start-up save")


def test_move_is_stored(game):
    app, wid, watch = game()
    settled(app, wid, watch)
    tool(app, "wmctrl", "-i", "-r", wid, "-e", "0,300,200,-1,-1")
    state = watch.wait_for(lambda s: s["window_position"] == {"x": 300, "y": 200})
    assert state["maximized"] is False and state["fullscreen"] is False


@pytest.mark.parametrize("x,y", [(0, 150), (150, 0)])
def test_move_to_the_edge_stores_nothing(game, x, y):
    app, wid, watch = game()
    tool(app, "wmctrl", "-i", "-r", wid, "-e", "0,250,150,-1,-1")
    before = watch.wait_for(lambda s: s.get("window_position") == {"x": 250, "y": 150})
    tool(app, "wmctrl", "-i", "-r", wid, "-e", f"0,{x},{y},-1,-1")
    # A later resize is saved; the edge position saved with it would show.
    tool(app, "xdotool", "windowsize", "--sync", wid, "640", "480")
    state = watch.wait_for(lambda s: s["window_size"] == {"width": 640, "height": 480})
    assert state["window_position"] == before["window_position"]


def test_burst_of_moves_is_one_save(game):
    app, wid, watch = game()
    settled(app, wid, watch)
    # Start-up can cause more than one save; count from when they are over.
    watch.quiet()
    saves_before = watch.saves
    # Two seconds of moves, 50 ms apart, in one xdotool run.
    chain = ["xdotool"]
    steps = 40
    for i in range(steps):
        chain += ["windowmove", wid, str(100 + 10 * i), str(100 + 5 * i), "sleep", "0.05"]
    tool(app, *chain)
    last = {"x": 100 + 10 * (steps - 1), "y": 100 + 5 * (steps - 1)}
    watch.wait_for(lambda s: s["window_position"] == last, message="the burst's last position")
    assert watch.saves - saves_before == 1
    # Nothing further was pending: the next change is exactly one more save.
    tool(app, "xdotool", "windowsize", "--sync", wid, "620", "460")
    watch.wait_for(lambda s: s["window_size"] == {"width": 620, "height": 460})
    assert watch.saves - saves_before == 2
    # Each save renames a new file in: it exists beside the old one until the
    # rename, so consecutive saves never share an inode (freed ones may return).
    assert all(a != b for a, b in zip(watch.inodes, watch.inodes[1:])), "each save renames a new file in"


def test_maximize_then_unmaximize_and_resize(game):
    app, wid, watch = game()
    tool(app, "xdotool", "windowsize", "--sync", wid, "700", "500")
    watch.wait_for(lambda s: s.get("window_size") == {"width": 700, "height": 500})

    tool(app, "wmctrl", "-i", "-r", wid, "-b", "add,maximized_vert,maximized_horz")
    state = watch.wait_for(lambda s: s.get("maximized") is True, message="maximized")
    assert state["fullscreen"] is False
    assert state["window_size"] == {"width": 700, "height": 500}

    tool(app, "wmctrl", "-i", "-r", wid, "-b", "remove,maximized_vert,maximized_horz")
    tool(app, "xdotool", "windowsize", "--sync", wid, "760", "540")
    state = watch.wait_for(lambda s: s["window_size"] == {"width": 760, "height": 540} and s["maximized"] is False)
    assert state["fullscreen"] is False


def test_fullscreen_is_stored(game):
    app, wid, watch = game()
    settled(app, wid, watch)
    tool(app, "wmctrl", "-i", "-r", wid, "-b", "add,fullscreen")
    state = watch.wait_for(lambda s: s.get("fullscreen") is True, message="full screen")
    assert state["maximized"] is False


def test_close_soon_after_the_last_event_keeps_it(game):
    app, wid, watch = game()
    settled(app, wid, watch)
    tool(app, "xdotool", "windowmove", "--sync", wid, "333", "222")
    time.sleep(0.03)  # well inside the save delay: the exit save must keep it
    app.close_window(wid)
    assert app.wait_exit() == 0
    assert read_store(watch.path)["window_position"] == {"x": 333, "y": 222}


def test_first_start_creates_the_folder_and_the_file(game, home_dir):
    app, wid, _ = game(watch=False)
    path = os.path.join(home_dir, "data", IDENTIFIER, "app_data.json")
    wait_until(lambda: os.path.exists(path), message="the first save")
    app.close_window(wid)
    assert app.wait_exit() == 0
    state = read_store(path)
    assert state["window_size"] == {"width": 800, "height": 600}
    assert state["maximized"] is False and state["fullscreen"] is False


def test_quit_writes_the_file_and_restart_restores_it(game, launch):
    app, wid, watch = game(prepared=json.dumps({
        "window_position": {"x": 120, "y": 90},
        "window_size": {"width": 640, "height": 480},
        "maximized": False, "fullscreen": False, "kept": ["from", "before"]}))
    assert window_geometry(app, wid) == (120, 90, 640, 480)
    app.close_window(wid)
    assert app.wait_exit() == 0
    state = read_store(watch.path)
    assert state["kept"] == ["from", "before"]
    assert state["window_size"] == {"width": 640, "height": 480}
    assert state["window_position"] == {"x": 120, "y": 90}
    # The layout is the store's own, whatever was read.
    with open(watch.path, encoding="utf-8") as f:
        text = f.read()
    assert text.startswith("{\n  \"") and text.endswith("\n}")


@pytest.mark.parametrize("flag,size", [("maximized", (1280, 781)), ("fullscreen", (1280, 800))])
def test_restart_restores_flags(game, flag, size):
    stored = {"window_position": {"x": 50, "y": 60}, "window_size": {"width": 640, "height": 480},
              "maximized": False, "fullscreen": False}
    stored[flag] = True
    app, wid, watch = game(prepared=json.dumps(stored))
    expected_state = "_NET_WM_STATE_MAXIMIZED_HORZ" if flag == "maximized" else "_NET_WM_STATE_FULLSCREEN"
    wait_until(lambda: expected_state in net_wm_state(app, wid), message=flag)
    wait_until(lambda: window_geometry(app, wid)[2:] == size, message="the restored size")
    state = watch.wait_for(lambda s: s[flag] is True)
    # A maximized or full-screen window never overwrites the last normal size.
    if flag == "maximized":
        assert state["window_size"] == {"width": 640, "height": 480}


@pytest.mark.parametrize("damaged", ["[1, 2, 3]", "{\n  \"window_size\": {\n    \"width\": 8"])
def test_damaged_file_is_replaced_whole(game, damaged):
    app, wid, watch = game(prepared=damaged)
    # Nothing stored is applied: the window opens at its configured size.
    assert window_geometry(app, wid)[2:] == (800, 600)
    state = settled(app, wid, watch)
    assert set(state) <= {"window_position", "window_size", "maximized", "fullscreen"}
    assert state["window_size"] == {"width": 800, "height": 600}


def store_folder(home_dir):
    folder = os.path.join(home_dir, "data", IDENTIFIER)
    os.makedirs(folder, exist_ok=True)
    return folder


def close_and_read(app, wid, path):
    app.close_window(wid)
    assert app.wait_exit() == 0
    return read_store(path)


# Regression: app_data.json as a named pipe blocked the store's opening read,
# and start-up with it, until something wrote to the pipe.
def test_named_pipe_in_the_files_place_does_not_hold_up_start(game, home_dir):
    path = os.path.join(store_folder(home_dir), "app_data.json")
    os.mkfifo(path)
    app, wid, _ = game(watch=False)
    assert window_geometry(app, wid)[2:] == (800, 600)
    # The exit save replaces the pipe like any file that could not be read.
    state = close_and_read(app, wid, path)
    assert state["window_size"] == {"width": 800, "height": 600}


# Regression: a save killed before its rename left its hidden temporary file
# beside app_data.json for good.
def test_temporaries_of_killed_saves_are_gone_after_start(game, home_dir):
    folder = store_folder(home_dir)
    stale = [".app_data.json.Ab12Cd", ".app_data.json.zZ9y8X"]
    kept = ["notes.txt", ".app_data.json.bak", ".app_data.json.Ab12C", ".other.json.Ab12Cd"]
    for name in stale + kept:
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write('{\n  "window_size": {\n')
    app, wid, _ = game(prepared=json.dumps({"window_size": {"width": 640, "height": 480}}), watch=False)
    assert window_geometry(app, wid)[2:] == (640, 480)
    names = set(os.listdir(folder))
    assert not names & set(stale)
    assert names >= set(kept) | {"app_data.json"}


# Regression: a file a million levels deep was loaded, and the exit save,
# indenting every level, never finished.
def test_file_nested_too_deep_is_ignored_and_close_finishes(game):
    levels = 1_000_000
    app, wid, watch = game(prepared='{"deep": ' + "[" * (levels - 1) + "]" * (levels - 1) + "}")
    assert window_geometry(app, wid)[2:] == (800, 600)
    settled(app, wid, watch)
    state = close_and_read(app, wid, watch.path)
    assert "deep" not in state
    assert state["window_size"] == {"width": 800, "height": 600}
