"""open_url end to end: a local page in the real web view calls the command;
a stand-in xdg-open first on PATH records every start, so each case shows
exactly one launcher with the page's text as its one argument."""

import json
import os
import stat

from conftest import local_page_url

RUNNER_PAGE = """<!doctype html><html><head><title>open</title><script src="/harness.js"></script></head>
<body><script>
const CALLS = %s;
(async () => {
  const results = [];
  for (const args of CALLS) results.push(await call("open_url", args));
  await report({kind: "results", results: results});
})();
</script></body></html>"""

# One NUL-terminated record per start: the argument count, then each argument.
STAND_IN = """#!/bin/sh
{ printf '%s\\0' "$#"; for a in "$@"; do printf '%s\\0' "$a"; done; } >> "$FENWO_LAUNCHER_LOG"
exit "${FENWO_LAUNCHER_EXIT:-0}"
"""


def make_launcher(folder):
    folder.mkdir(exist_ok=True)
    launcher = folder / "xdg-open"
    launcher.write_text(STAND_IN)
    launcher.chmod(launcher.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return folder


def run_calls(launch, server, calls, env):
    page = RUNNER_PAGE % json.dumps(calls)
    app = launch(start_url=local_page_url("open.html") + "?server=" + server.base,
                 pages={"open.html": page}, env=env)
    results = server.wait_report("results", timeout=60)["results"]
    assert len(results) == len(calls)
    return app, results


def starts(log):
    """The recorded starts, each as its list of arguments."""
    if not log.exists():
        return []
    fields = log.read_bytes().split(b"\0")[:-1]
    records = []
    while fields:
        count = int(fields.pop(0))
        records.append([f.decode() for f in fields[:count]])
        del fields[:count]
    return records


def ok(value):
    return {"ok": True, "value": value}


def failed(text):
    return {"ok": False, "value": text}


def env_for(tmp_path, **extra):
    folder = make_launcher(tmp_path / "bin")
    env = {"PATH": f"{folder}:{os.environ.get('PATH', '/usr/bin:/bin')}",
           "FENWO_LAUNCHER_LOG": str(tmp_path / "launcher.log")}
    env.update(extra)
    return env


TEXTS = [
    "https://example.test/",
    "https://example.test/search?q=a&b=2",
    'https://x/"; touch pwned; "',
    "$(touch pwned) `touch pwned` %PATH% & | ; > out",
    "",
    "/some/folder/not a url",
]


def test_text_reaches_one_launcher_as_one_argument(launch, server, tmp_path):
    env = env_for(tmp_path)
    app, results = run_calls(launch, server, [{"url": t} for t in TEXTS], env)
    assert results == [ok(None)] * len(TEXTS)
    assert starts(tmp_path / "launcher.log") == [[t] for t in TEXTS]
    # Nothing in the texts ran: no shell ever saw them.
    cwd = os.path.join(app.home, "home")
    for folder in (cwd, str(tmp_path), str(tmp_path / "bin")):
        assert not os.path.exists(os.path.join(folder, "pwned"))
        assert not os.path.exists(os.path.join(folder, "out"))


def test_launcher_exit_code_one(launch, server, tmp_path):
    env = env_for(tmp_path, FENWO_LAUNCHER_EXIT="1")
    _, results = run_calls(launch, server, [{"url": "https://x"}, {"url": 'a"b'}], env)
    assert results == [
        failed('Launcher "xdg-open" "https://x" failed with exit status: 1'),
        failed('Launcher "xdg-open" "a\\"b" failed with exit status: 1'),
    ]
    assert starts(tmp_path / "launcher.log") == [["https://x"], ['a"b']], "one start per call, no retry"


def test_missing_launcher_nul_byte_and_argument_errors(launch, server, tmp_path):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    log = tmp_path / "launcher.log"
    calls = [{"url": "https://x"}, {"url": "https://x/\u0000y"}, {"url": None}]
    _, results = run_calls(launch, server, calls, {"PATH": str(empty), "FENWO_LAUNCHER_LOG": str(log)})
    assert results == [
        failed("program not found"),
        failed("nul byte found in provided data"),
        failed("invalid args `url` for command `open_url`: invalid type: null, expected a string"),
    ]
    assert starts(log) == []


def test_nul_byte_starts_nothing_even_with_a_launcher(launch, server, tmp_path):
    env = env_for(tmp_path)
    _, results = run_calls(launch, server, [{"url": "a\u0000b"}, {"url": "after"}], env)
    assert results == [failed("nul byte found in provided data"), ok(None)]
    assert starts(tmp_path / "launcher.log") == [["after"]]
