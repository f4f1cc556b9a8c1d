"""One running copy per user: later launches hand over to it and end.

The real program under Xvfb with openbox. Copies launched with the same home
share XDG_RUNTIME_DIR, so they meet at the same lock and endpoint; a copy
with a home of its own is another "user" as far as the guard goes, and is
used here only to have a second window that can take the focus.
"""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import list_windows, wait_until

IDENTIFIER = "com.larkspire.fenwo.desktop"
TAG = 1542
PAGE = "<!doctype html><html><head><title>game</title></head><body>game</body></html>"


def runtime_folder(app):
    return os.path.join(app.home, "runtime", IDENTIFIER)


def socket_path(app):
    return os.path.join(runtime_folder(app), IDENTIFIER + "-sic")


def active_window(app):
    out = subprocess.run(["xdotool", "getactivewindow"], env=app.env, capture_output=True, text=True).stdout
    return int(out) if out.strip() else None


def net_wm_state(app, wid):
    return subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], env=app.env,
                          capture_output=True, text=True).stdout


def all_fenwo_windows(app):
    return [w for w in list_windows(app.env) if w[2] == "Fenwo"]


def holds_lock(pid, app):
    """True when the process has the lock file open (only the first copy keeps it)."""
    lock = os.path.join(runtime_folder(app), IDENTIFIER + "-sim")
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == lock:
                return True
        except OSError:
            pass
    return False


def endpoint_has_peer(app):
    """True when a later copy has connected to the first copy's endpoint (the
    kernel lists the first copy's end of the connection under the socket's
    path, in a state other than unconnected)."""
    path = socket_path(app)
    with open("/proc/net/unix") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if len(fields) >= 8 and fields[7] == path and fields[5] != "01":
                return True
    return False


def open_hold(path):
    """The FIFO's write end once the holding copy has opened its read end, else None."""
    try:
        return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return None


def hand_over_raw(app, tag, text):
    """Sends one framed message as a later copy would; the one-byte answer, or b"" when closed."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(15)
        s.connect(socket_path(app))
        s.sendall(struct.pack("<II", tag, len(text)) + text)
        return s.recv(1)


@pytest.fixture
def first(launch, server):
    """The first copy, its window shown and mapped."""
    server.route("/game.html", PAGE)
    url = server.base + "/game.html"
    app = launch(start_url=url)
    app.start_url = url
    app.wid = app.wait_window()
    return app


@pytest.fixture
def other_window(launch, first):
    """A copy with its own home (so its own lock), whose window takes the focus."""
    home = tempfile.mkdtemp(prefix="fenwo-e2e-other-")
    app = launch(start_url=first.start_url, home=home)
    wid = app.wait_window()
    wait_until(lambda: active_window(first) == int(wid, 16), message="the other window to take the focus")
    yield app, wid
    app.stop()
    shutil.rmtree(home, ignore_errors=True)


def hand_over(launch, first, args=(), env=None):
    """Launches a later copy; returns it after it ended, with the seconds it took."""
    started = time.monotonic()
    later = launch(start_url=first.start_url, args=args, env=env)
    code = later.wait_exit(15)
    later.elapsed = time.monotonic() - started
    later.code = code
    return later


def test_later_launch_with_arguments_hands_over_and_brings_the_window_forward(launch, first, other_window):
    other, other_wid = other_window
    later = hand_over(launch, first, args=("--open", "https://127.0.0.1:9/x?a=1|b", "file name.txt"))
    print(f"later copy ended after {later.elapsed:.3f} s")
    assert later.code == 0
    assert later.windows() == []
    wait_until(lambda: active_window(first) == int(first.wid, 16), message="the first window to come forward")
    assert len(first.windows()) == 1
    assert {w[1] for w in all_fenwo_windows(first)} == {first.proc.pid, other.proc.pid}
    assert first.proc.poll() is None


def test_minimised_window_is_restored_and_focused(launch, first):
    subprocess.run(["xdotool", "windowminimize", "--sync", first.wid], env=first.env, check=True)
    wait_until(lambda: "_NET_WM_STATE_HIDDEN" in net_wm_state(first, first.wid), message="minimised")
    later = hand_over(launch, first)
    assert later.code == 0
    wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in net_wm_state(first, first.wid), message="restored")
    wait_until(lambda: active_window(first) == int(first.wid, 16), message="focused")


def test_window_already_in_front_stays_as_it_is(launch, first):
    wait_until(lambda: active_window(first) == int(first.wid, 16), message="focused at start")
    state = net_wm_state(first, first.wid)
    later = hand_over(launch, first)
    assert later.code == 0
    assert active_window(first) == int(first.wid, 16)
    assert net_wm_state(first, first.wid) == state
    assert len(first.windows()) == 1


def test_hidden_window_stays_hidden(launch, first):
    # The test build hides its main window on SIGHUP.
    first.proc.send_signal(signal.SIGHUP)
    wait_until(lambda: not first.windows(), message="the window to hide")
    assert first.proc.poll() is None
    later = hand_over(launch, first)
    assert later.code == 0
    # The answer to a second hand-over is sent only after the first copy's main
    # loop came round again, so whatever the first did has reached the display.
    assert hand_over_raw(first, TAG, b"|again\0") == b"\x01"
    assert first.windows() == []
    assert first.proc.poll() is None


def test_context_is_built_before_the_guard_runs(launch, first):
    # A later copy whose context build fails never reaches the hand-over.
    later = hand_over(launch, first, env={"FENWO_TEST_FAIL_CONTEXT": "1"})
    assert later.code == 101
    assert "context" in later.stderr_text()
    assert first.proc.poll() is None


def test_ten_launches_while_one_runs_leave_one_window(launch, first):
    later = [launch(start_url=first.start_url, args=(f"--n={i}",)) for i in range(10)]
    for app in later:
        assert app.wait_exit(30) == 0
    assert [w[1] for w in all_fenwo_windows(first)] == [first.proc.pid]
    assert first.proc.poll() is None


def test_ten_launches_with_none_running_make_one_first_copy(launch, server):
    server.route("/game.html", PAGE)
    url = server.base + "/game.html"
    copies = [launch(start_url=url) for _ in range(10)]
    # Every copy either ends (handed over) or opens its window.
    wait_until(lambda: all(c.proc.poll() is not None or c.windows() for c in copies), timeout=60,
               message="every copy to settle")
    running = [c for c in copies if c.proc.poll() is None]
    ended = [c for c in copies if c.proc.poll() is not None]
    assert all(c.proc.returncode == 0 for c in ended)
    holders = [c for c in running if holds_lock(c.proc.pid, c)]
    assert len(holders) == 1
    # The others that run are ordinary copies: they found the lock held
    # before the first copy's endpoint existed. Each has its own window.
    assert sorted(w[1] for w in all_fenwo_windows(copies[0])) == sorted(c.proc.pid for c in running)
    print(f"{len(ended)} handed over, {len(running) - 1} ordinary")

    first = holders[0]
    first.start_url = url
    first.wid = first.windows()[0]
    later = hand_over(launch, first)
    assert later.code == 0
    wait_until(lambda: active_window(first) == int(first.wid, 16), message="the first copy's window in front")


def test_next_launch_becomes_first_after_the_first_was_killed(launch, first):
    first.proc.send_signal(signal.SIGKILL)
    first.proc.wait(15)
    assert os.path.exists(socket_path(first)), "a killed copy leaves its socket file"
    wait_until(lambda: not all_fenwo_windows(first), message="the killed copy's window to go")

    nxt = launch(start_url=first.start_url)
    nxt.wid = nxt.wait_window()
    nxt.start_url = first.start_url
    assert holds_lock(nxt.proc.pid, nxt)
    later = hand_over(launch, nxt)
    assert later.code == 0
    assert [w[1] for w in all_fenwo_windows(nxt)] == [nxt.proc.pid]


def test_message_without_bar_still_brings_the_window_forward(first, other_window):
    assert hand_over_raw(first, TAG, b"/just/a/folder\0") == b"\x01"
    wait_until(lambda: active_window(first) == int(first.wid, 16), message="the first window to come forward")


def test_message_with_another_tag_is_answered_and_changes_nothing(first, other_window):
    other, other_wid = other_window
    assert hand_over_raw(first, 7, b"|prog\0") == b"\x01"
    # A real hand-over afterwards shows the endpoint still serves, and before
    # it the focus had not moved.
    assert active_window(first) == int(other_wid, 16)
    assert hand_over_raw(first, TAG, b"|prog\0") == b"\x01"
    wait_until(lambda: active_window(first) == int(first.wid, 16), message="the first window to come forward")


NOBODY_CLIENT = r"""
import socket, struct, sys
text = b"|intruder\0"
try:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(15)
        s.connect(sys.argv[1])
        s.sendall(struct.pack("<II", 1542, len(text)) + text)
        answer = s.recv(1)
except PermissionError:
    print("no-access")
except ConnectionError:
    print("closed")
else:
    print("closed" if answer == b"" else "answered")
"""


def test_hand_over_from_another_user_is_refused(first, other_window):
    other, other_wid = other_window

    def as_nobody():
        return subprocess.run([sys.executable, "-c", NOBODY_CLIENT, socket_path(first)], user=65534, group=65534,
                              extra_groups=[], capture_output=True, text=True, timeout=30).stdout.strip()

    # The folder keeps other users out.
    assert as_nobody() == "no-access"
    # With the way opened, the endpoint itself checks who is calling.
    runtime = os.path.join(first.home, "runtime")
    folder = runtime_folder(first)
    os.chmod(first.home, 0o711)
    os.chmod(runtime, 0o711)
    os.chmod(folder, 0o711)
    os.chmod(socket_path(first), 0o666)
    try:
        assert as_nobody() == "closed"
    finally:
        os.chmod(folder, 0o700)
        os.chmod(runtime, 0o700)
    assert active_window(first) == int(other_wid, 16)
    assert hand_over_raw(first, TAG, b"|owner\0") == b"\x01"
    wait_until(lambda: active_window(first) == int(first.wid, 16), message="the owner's hand-over to work")


def test_launch_while_the_first_copy_is_starting_brings_its_new_window_forward(launch, server, home_dir):
    # Regression: a hand-over that reached the first copy before its event
    # loop ran was handled at once on the guard's thread, with no window yet:
    # the first copy printed "Sorry, no window found" and the later copy ended
    # while the first was still starting.
    server.route("/game.html", PAGE)
    url = server.base + "/game.html"
    hold = os.path.join(home_dir, "hold-start")
    os.mkfifo(hold)
    # The test build holds the first copy after its guard listens and before
    # its event loop runs, until the FIFO's write end is closed.
    first = launch(start_url=url, env={"FENWO_TEST_HOLD_START": hold})
    release = wait_until(lambda: open_hold(hold), timeout=30, message="the first copy to hold its start-up")
    try:
        assert first.windows() == []
        later = launch(start_url=url, args=("--during-start-up",))
        wait_until(lambda: later.proc.poll() is not None or endpoint_has_peer(first), timeout=30,
                   message="the later copy to reach the first")
        assert later.proc.poll() is None, "the later copy was answered before the first copy had a window"
    finally:
        os.close(release)
    assert later.wait_exit(30) == 0
    assert later.windows() == []
    wid = first.wait_window()
    wait_until(lambda: active_window(first) == int(wid, 16), message="the new main window to come forward")
    assert [w[1] for w in all_fenwo_windows(first)] == [first.proc.pid]
    assert first.proc.poll() is None
    first.stop()
    assert "Sorry, no window found" not in first.stderr_text()
