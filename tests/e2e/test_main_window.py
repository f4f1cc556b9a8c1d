"""The main window: creation, user agent, page script, restore, exit codes."""

import json
import os
import subprocess

import pytest

from conftest import TEST_BIN, make_env, wait_until

UA = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 "
      "(KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36")
START = "/download/web/index.html"

# Reports the page's geometry and whether the injected script ran.
GAME_PAGE = """<!doctype html><html><head><title>game</title></head><body>
<a id="blank" href="/next?via=blank" target="_blank">blank</a>
<a id="blankspan" href="/next?via=span" target="_blank"><span id="inner">inner</span></a>
<a id="nohref" target="_blank">no href</a>
<a id="named" href="/next?via=named" target="other">named</a>
<a id="upper" href="/next?via=upper" target="_BLANK">upper</a>
<iframe id="frame" src="/frame.html"></iframe>
<script>
const params = new URLSearchParams(location.search);
const report = (o) => fetch('/report', {method: 'POST', body: JSON.stringify(o)});
const rects = () => Object.fromEntries(Array.from(document.querySelectorAll('[id]')).map((e) => {
  const r = e.getBoundingClientRect();
  return [e.id, [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]];
}));
window.addEventListener('load', () => {
  report({kind: 'load', ua: navigator.userAgent, hook: typeof hookClick,
          w: innerWidth, h: innerHeight, x: screenX, y: screenY,
          hidden: document.visibilityState, hasFocus: document.hasFocus(), rects: rects()});
});
</script></body></html>"""

FRAME_PAGE = """<!doctype html><html><body><script>
fetch('/report', {method: 'POST', body: JSON.stringify({kind: 'frame', hook: typeof hookClick})});
</script></body></html>"""

NEXT_PAGE = """<!doctype html><html><body><script>
fetch('/report', {method: 'POST', body: JSON.stringify({kind: 'next', href: location.href, hook: typeof hookClick})});
</script></body></html>"""

LINK_REPORT = """<script>
window.addEventListener('load', () => {
  const r = document.getElementById('link').getBoundingClientRect();
  fetch('/report', {method: 'POST', body: JSON.stringify({kind: 'load',
    rects: {link: [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]}})});
});
</script></body></html>"""

BASE_BLANK_PAGE = ('<!doctype html><html><head><base target="_blank"></head><body>'
                   '<a id="link" href="/next?via=base" target="_self">self</a>' + LINK_REPORT)

BASE_IN_BODY_PAGE = ('<!doctype html><html><head></head><body><base target="_blank">'
                     '<a id="link" href="/next?via=bodybase">plain</a>' + LINK_REPORT)


def serve_game(server, page=GAME_PAGE):
    server.route(START, page)
    server.route("/frame.html", FRAME_PAGE)
    server.route("/next", NEXT_PAGE)
    return server.base + START


def wait_kind(server, kind, timeout=15.0):
    return server.wait_report(kind, timeout)


def test_first_start_opens_one_centred_window_with_the_fixed_user_agent(launch, server):
    app = launch(start_url=serve_game(server))
    load = wait_kind(server, "load")
    frame = wait_kind(server, "frame") if load else None
    assert load["ua"] == UA
    assert load["hook"] == "function", "the page script runs in the main frame"
    assert frame["hook"] == "undefined", "the page script does not run in an iframe"
    assert (load["w"], load["h"]) == (800, 600)
    app.wait_window()
    assert len(app.windows()) == 1
    # Centred in the 1280x800 work area (openbox has no panels here).
    assert abs(load["x"] - (1280 - 800) // 2) <= 2
    assert abs(load["y"] - (800 - 600) // 2) <= 25
    start_requests = server.requests_for(START)
    assert start_requests and start_requests[0]["headers"]["User-Agent"] == UA


def click(app, window, x, y):
    subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"],
                   env=app.env, check=True)


@pytest.mark.parametrize("element_js,via", [
    ("blank", "blank"),
    ("inner", "span"),
])
def test_blank_links_navigate_the_main_window(launch, server, element_js, via):
    app = launch(start_url=serve_game(server))
    load = wait_kind(server, "load")
    window = app.wait_window()
    click(app, window, *load["rects"][element_js])
    nxt = wait_kind(server, "next")
    assert nxt["href"].endswith(f"/next?via={via}")
    assert nxt["hook"] == "function"
    assert len(app.windows()) == 1




def test_unhandled_links_leave_the_page_alone(launch, server):
    app = launch(start_url=serve_game(server))
    load = wait_kind(server, "load")
    window = app.wait_window()
    for element in ("nohref", "upper", "named"):
        click(app, window, *load["rects"][element])
    # The page never navigated: the only "next" visits would be from handled links.
    with pytest.raises(AssertionError):
        wait_kind(server, "next", timeout=2.0)
    assert len(app.windows()) == 1


@pytest.mark.parametrize("page,expect", [
    (BASE_BLANK_PAGE, "/next?via=base"),
    (BASE_IN_BODY_PAGE, None),
])
def test_base_target_blank_in_head_only(launch, server, page, expect):
    app = launch(start_url=serve_game(server, page))
    load = wait_kind(server, "load")
    window = app.wait_window()
    click(app, window, *load["rects"]["link"])
    if expect:
        assert wait_kind(server, "next")["href"].endswith(expect)
    else:
        # A body base element does not count; WebKit opens no new window either.
        with pytest.raises(AssertionError):
            wait_kind(server, "next", timeout=2.0)


def test_window_open_navigates_the_current_page(launch, server):
    page = GAME_PAGE.replace("window.addEventListener('load', () => {",
                             "window.addEventListener('load', () => { setTimeout(() => { const result = "
                             "String(window.open('/next?via=open', 'x', 'width=10')); "
                             # The page is leaving: only a beacon is sure to arrive.
                             "navigator.sendBeacon('/report', JSON.stringify({kind: 'opened', result: result})); "
                             "}, 300);")
    app = launch(start_url=serve_game(server, page))
    opened = wait_kind(server, "opened")
    assert opened["result"] == "undefined"
    assert wait_kind(server, "next")["href"].endswith("/next?via=open")
    assert len(app.windows()) == 1


def test_closing_the_window_ends_the_process_with_code_0(launch, server):
    app = launch(start_url=serve_game(server))
    window = app.wait_window()
    app.close_window(window)
    assert app.wait_exit() == 0


def test_no_display_exits_101_with_a_message(home_dir):
    env = make_env(home_dir, "")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.run([TEST_BIN], env=env, capture_output=True, timeout=30)
    assert proc.returncode == 101
    assert b"display" in proc.stderr


def test_failing_context_build_exits_101_with_one_line_from_main(home_dir, display):
    env = make_env(home_dir, display, {"FENWO_TEST_FAIL_CONTEXT": "1"})
    proc = subprocess.run([TEST_BIN], env=env, capture_output=True, timeout=30)
    assert proc.returncode == 101
    lines = proc.stderr.decode().splitlines()
    assert lines[-1] == "the generated application context failed during its creation"
    assert lines[0].startswith("thread 'app-context-gen' failed at ")
    assert "context build failed on purpose" in lines[1]
    assert len(lines) == 3


def write_store(home, entries):
    path = os.path.join(home, "data", "com.larkspire.fenwo.desktop")
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "app_data.json"), "w") as f:
        f.write(entries if isinstance(entries, str) else json.dumps(entries))


# (stored entries, expected inner size, expected outer position or "centre", state).
# openbox keeps windows on screen, so positions stay well inside 1280x800.
RESTORE_CASES = [
    ({"window_position": {"x": 100.5, "y": 100.4}}, (800, 600), (101, 100), None),
    ({"window_position": {"x": 0, "y": 200}}, (800, 600), "centre", None),
    ({"window_position": {"x": -50, "y": 200}}, (800, 600), "centre", None),
    ({"window_size": {"width": 640.5, "height": 480.4}}, (641, 480), "centre", None),
    ({"window_size": {"width": 0, "height": 480}}, (800, 600), "centre", None),
    ({"window_size": {"width": "wide", "height": 480}}, (800, 600), "centre", None),
    ({"window_position": [1, 2], "window_size": {"width": 700, "height": 500}}, (700, 500), "centre", None),
    ({"maximized": True, "window_size": {"width": 640, "height": 480}}, (1280, None), None, "maximized"),
    ({"fullscreen": True, "maximized": True, "window_size": {"width": 640, "height": 480}}, (1280, 800), None,
     "fullscreen"),
    ({"fullscreen": "yes", "window_size": {"width": 640, "height": 480}}, (640, 480), "centre", None),
]


@pytest.mark.parametrize("entries,size,position,state", RESTORE_CASES)
def test_stored_geometry_is_applied_before_the_window_is_shown(launch, server, home_dir, entries, size, position,
                                                             state):
    write_store(home_dir, entries)
    app = launch(start_url=serve_game(server))
    load = wait_kind(server, "load")
    if size[0] is not None:
        assert load["w"] == size[0]
    if size[1] is not None:
        assert load["h"] == size[1]
    if position == "centre":
        # Centring comes before the stored size is applied, so it centres the
        # configured 800x600 and the size then grows or shrinks from there.
        assert abs(load["x"] - (1280 - 800) // 2) <= 2
    elif position:
        assert (load["x"], load["y"]) == position
    if state:
        window = app.wait_window()
        props = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], env=app.env, capture_output=True,
                               text=True).stdout
        expected = "_NET_WM_STATE_FULLSCREEN" if state == "fullscreen" else "_NET_WM_STATE_MAXIMIZED_VERT"
        assert expected in props
