"""run_command end to end: a local page in the real web view calls the command;
a stand-in pwsh (a shell script that evaluates its -Command text) sits in the
executable's folder of a copy of the test build, and really runs."""

import json
import os
import shutil
import stat

import pytest

from conftest import TEST_BIN, local_page_url

# Runs CALLS in order (a nested list runs its calls at the same time) and
# reports every outcome; long texts are reported as their length and the set
# of their characters.
RUNNER_PAGE = """<!doctype html><html><head><title>run</title><script src="/harness.js"></script></head>
<body><script>
const CALLS = %s;
function summary(outcome) {
  const v = outcome.value;
  if (typeof v === "string" && v.length > 4096)
    return {ok: outcome.ok, length: v.length, chars: [...new Set(v)].sort().join("")};
  return outcome;
}
(async () => {
  const results = [];
  for (const job of CALLS) {
    if (Array.isArray(job)) {
      const all = await Promise.all(job.map((args) => call("run_command", args)));
      results.push(...all.map(summary));
    } else {
      results.push(summary(await call("run_command", job)));
    }
  }
  await report({kind: "results", results: results});
})();
</script></body></html>"""

STAND_IN = """#!/bin/sh
[ $# -eq 2 ] && [ "$1" = "-Command" ] || { echo "bad arguments: $#" >&2; exit 99; }
printf '%s\\0' "$2" >> "$FENWO_PWSH_LOG"
eval "$2"
"""


@pytest.fixture(scope="module")
def bin_with_pwsh(tmp_path_factory):
    """A copy of the test build with the stand-in pwsh beside it."""
    if not os.path.exists(TEST_BIN):
        pytest.skip(f"test build not found at {TEST_BIN}")
    folder = tmp_path_factory.mktemp("exe-folder")
    binary = folder / os.path.basename(TEST_BIN)
    shutil.copy2(TEST_BIN, binary)
    pwsh = folder / "pwsh"
    pwsh.write_text(STAND_IN)
    pwsh.chmod(pwsh.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return str(binary)


def run_calls(launch, server, calls, binary, env):
    page = RUNNER_PAGE % json.dumps(calls)
    launch(start_url=local_page_url("run.html") + "?server=" + server.base,
           pages={"run.html": page}, env=env, binary=binary)
    results = server.wait_report("results", timeout=60)["results"]
    assert len(results) == sum(len(c) if isinstance(c, list) else 1 for c in calls)
    return results


def ok(value):
    return {"ok": True, "value": value}


def failed(text):
    return {"ok": False, "value": text}


TEN_MIB = 10 * 1024 * 1024

# (command text, expected outcome, why)
CASES = [
    ("printf 'hello\\n'", ok("hello\n"), "a printed line keeps its line break"),
    ("exit 3", failed(""), "exit 3 with an empty error stream"),
    ("printf out; printf 'went wrong\\n' >&2; exit 1", failed("went wrong\n"), "exit 1 carries stderr only"),
    ("printf out; printf noise >&2", ok("out"), "stderr dropped on success"),
    ("", ok(""), "the empty command text"),
    ("printf '  spaced  \\n\\n'", ok("  spaced  \n\n"), "nothing trimmed"),
    ("printf '\\357\\273\\277utf8 \\342\\202\\254'", ok("utf8 \u20ac"), "UTF-8 mark"),
    ("printf '\\377\\376h\\000\\254\\040'", ok("h\u20ac"), "UTF-16LE mark"),
    ("printf '\\376\\377\\000h\\040\\254'", ok("h\u20ac"), "UTF-16BE mark"),
    ("printf '\\344\\270\\255\\346\\226\\207\\r\\n'", ok("\u4e2d\u6587\r\n"), "no mark: UTF-8, the system's encoding"),
    ("printf 'a\\377b\\300'", ok("a\ufffdb\ufffd"), "malformed bytes"),
    ("printf '\\326\\320'", ok("\ufffd\ufffd"), "GBK bytes are not the fallback here"),
    ("printf '\\200'", ok("\ufffd"), "one byte: no mark looked for"),
    ("printf dying >&2; kill -KILL $$", failed("dying"), "signal death"),
    ("printf '%s|' \"a  b\" 'c\"d' \"$(printf x)\"", ok("a  b|c\"d|x|"), "quotes and blanks in one argument"),
]


def test_outputs_exit_codes_and_decoding(launch, server, bin_with_pwsh, tmp_path):
    log = tmp_path / "pwsh.log"
    calls = [{"command": text} for text, _, _ in CASES]
    results = run_calls(launch, server, calls, bin_with_pwsh, {"FENWO_PWSH_LOG": str(log)})
    for (text, expected, why), result in zip(CASES, results):
        assert result == expected, f"{why}: {text!r}"
    # Each text reached the stand-in whole, as the one argument after -Command.
    assert log.read_bytes().split(b"\0")[:-1] == [t.encode() for t, _, _ in CASES]


def test_ten_mebibytes_on_both_streams_at_once(launch, server, bin_with_pwsh, tmp_path):
    n = str(TEN_MIB)
    both = f"head -c {n} /dev/zero | tr '\\0' o & head -c {n} /dev/zero | tr '\\0' e >&2; wait"
    failing = both + "; exit 1"
    results = run_calls(launch, server, [{"command": both}, {"command": failing}], bin_with_pwsh,
                        {"FENWO_PWSH_LOG": str(tmp_path / "log")})
    assert results[0] == {"ok": True, "length": TEN_MIB, "chars": "o"}
    assert results[1] == {"ok": False, "length": TEN_MIB, "chars": "e"}


def test_calls_run_side_by_side(launch, server, bin_with_pwsh, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # The reader ends only once the writer has run: calls queued one after
    # another would never finish.
    pair = [{"command": 'read line < "$FENWO_E2E_FIFO"; printf "got %s" "$line"'},
            {"command": 'echo hello > "$FENWO_E2E_FIFO"; printf wrote'}]
    results = run_calls(launch, server, [pair], bin_with_pwsh,
                        {"FENWO_PWSH_LOG": str(tmp_path / "log"), "FENWO_E2E_FIFO": str(fifo)})
    assert results == [ok("got hello"), ok("wrote")]


def test_nul_byte_and_argument_errors_start_nothing(launch, server, bin_with_pwsh, tmp_path):
    log = tmp_path / "pwsh.log"
    calls = [{"command": "echo a\u0000b"}, {}, {"command": 1.5}]
    results = run_calls(launch, server, calls, bin_with_pwsh, {"FENWO_PWSH_LOG": str(log)})
    assert results == [
        failed("nul byte found in provided data"),
        failed("invalid args `command` for command `run_command`: command run_command missing required key command"),
        failed("invalid args `command` for command `run_command`: invalid type: floating point `1.5`, expected a string"),
    ]
    assert not log.exists()


def test_missing_pwsh(launch, server, tmp_path):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    if shutil.which("pwsh", path="/usr/local/bin:/usr/bin:/bin"):
        pytest.skip("a real pwsh is installed")
    results = run_calls(launch, server, [{"command": "echo hi"}], TEST_BIN,
                        {"PATH": f"{empty}:/usr/local/bin:/usr/bin:/bin"})
    assert results == [failed("program not found")]
