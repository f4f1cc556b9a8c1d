"""download_file end to end: a local page in the real web view downloads from
a loopback server; the test checks the replies, the files on disk, the
"download_progress" events the page receives and the requests the server saw."""

import base64
import json
import os
import socket
import threading

import pytest

from conftest import local_page_url

# Listens to "download_progress" (reporting every event), then runs JOBS in
# order; a nested list runs its calls at the same time.
DOWNLOAD_PAGE = """<!doctype html><html><head><title>downloads</title><script src="/harness.js"></script></head>
<body><script>
const JOBS = %s;
(async () => {
  let seq = 0;
  await window.__TRESSAL_IPC__.listen("download_progress", (event) => {
    const payload = typeof event.payload === "string" ? JSON.parse(event.payload) : event.payload;
    // Reports may reach the server out of order; seq keeps the page's order.
    report({kind: "event", seq: ++seq, payload: payload});
  });
  const results = [];
  for (const job of JOBS) {
    if (Array.isArray(job)) {
      results.push(...await Promise.all(job.map((args) => call("download_file", args))));
    } else {
      results.push(await call("download_file", job));
    }
  }
  await report({kind: "results", results: results});
})();
</script></body></html>"""


def raw_route(server, path, respond):
    """Serves `path` with a handler that writes the raw response bytes."""
    def handler(request):
        request.close_connection = True
        respond(request)
        request.wfile.flush()
    server.route(path, handler)


def sized(status, body, headers=()):
    def respond(request):
        head = f"HTTP/1.1 {status} Status\r\nContent-Length: {len(body)}\r\nConnection: close\r\n"
        head += "".join(h + "\r\n" for h in headers)
        request.wfile.write(head.encode() + b"\r\n" + body)
    return respond


def chunked(pieces):
    def respond(request):
        request.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
        for piece in pieces:
            request.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            request.wfile.flush()
        request.wfile.write(b"0\r\n\r\n")
    return respond


def closed_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def configure_downloads(home):
    """user-dirs.dirs for the launched program: Downloads under its HOME."""
    config = os.path.join(home, "config")
    downloads = os.path.join(home, "home", "Downloads")
    os.makedirs(config, exist_ok=True)
    os.makedirs(downloads, exist_ok=True)
    with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
    return downloads


def run_downloads(launch, server, jobs):
    page = DOWNLOAD_PAGE % json.dumps(jobs)
    app = launch(start_url=local_page_url("downloads.html") + "?server=" + server.base,
                 pages={"downloads.html": page})
    results = server.wait_report("results", timeout=60)["results"]
    return app, results


def wait_last_event(server, file_id, downloaded):
    """The event of `file_id` that reports `downloaded` bytes (the last one)."""
    return server.wait_report(lambda r: isinstance(r, dict) and r.get("kind") == "event"
                              and r["payload"]["fileId"] == file_id
                              and r["payload"]["downloaded"] == downloaded, timeout=30)


def events_of(server, file_id):
    with server.cond:
        reports = [r for r in server.all_reports
                   if isinstance(r, dict) and r.get("kind") == "event" and r["payload"]["fileId"] == file_id]
    return [r["payload"] for r in sorted(reports, key=lambda r: r["seq"])]


def check_events(events, final, total):
    assert events, "no progress event"
    counts = [e["downloaded"] for e in events]
    assert counts == sorted(set(counts)), "downloaded strictly increases"
    assert counts[-1] == final
    assert all(e["total"] == total for e in events)
    assert all(list(e.keys()) == ["fileId", "downloaded", "total"] for e in events)


def ok():
    return {"ok": True, "value": None}


def failed(text):
    return {"ok": False, "value": text}


def test_download_file_end_to_end(launch, server, home_dir, tmp_path):
    downloads = configure_downloads(home_dir)
    out = str(tmp_path)
    big = bytes((i * 7) & 0xFF for i in range(3 * 1024 * 1024 + 5))
    raw_route(server, "/ok.bin", sized(200, big))
    raw_route(server, "/missing.html", sized(404, b"<h1>not found</h1>"))
    raw_route(server, "/broken.html", sized(500, b"server trouble"))
    raw_route(server, "/chunked.bin", chunked([b"a" * 5000, b"b" * 7000, b"c" * 3000]))
    raw_route(server, "/empty.bin", sized(200, b""))
    raw_route(server, "/short.txt", sized(200, b"new"))
    raw_route(server, "/files/report.pdf", sized(200, b"%PDF-1.7 report"))
    raw_route(server, "/files/q.pdf", sized(200, b"query kept"))
    raw_route(server, "/files/", sized(200, b"folder"))
    raw_route(server, "/files/my%20file%21.txt", sized(200, b"escaped"))
    raw_route(server, "/cut.bin", lambda r: r.wfile.write(
        b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + b"x" * 20000))
    raw_route(server, "/secret.txt", sized(200, b"for the user"))

    def hop(request):
        n = int(request.path.rsplit("/", 1)[1])
        if n == 0:
            sized(200, b"arrived")(request)
        else:
            sized(302, b"", [f"Location: /hop/{n - 1}"])(request)
    for n in range(12):
        raw_route(server, f"/hop/{n}", hop)

    existing = os.path.join(out, "existing.txt")
    with open(existing, "wb") as f:
        f.write(b"O" * 5000)
    refused = f"http://127.0.0.1:{closed_port()}/x.bin"
    base = server.base
    with_user = base.replace("http://", "http://page%20user:p%40ss@") + "/secret.txt"

    def job(path_or_url, save, file_id):
        url = path_or_url if "://" in path_or_url or not path_or_url.startswith("/") else base + path_or_url
        return {"url": url, "savePath": save, "fileId": file_id}

    jobs = [
        job("/ok.bin", os.path.join(out, "ok.bin"), "ok"),
        job("/missing.html", os.path.join(out, "404.html"), "404"),
        job("/broken.html", os.path.join(out, "500.html"), "500"),
        job("/chunked.bin", os.path.join(out, "chunked.bin"), "chunked"),
        job("/empty.bin", os.path.join(out, "empty.bin"), "empty"),
        job("/short.txt", existing, "existing"),
        job("/files/report.pdf", "", "report"),
        job("/files/q.pdf?v=2#p", "", "query"),
        job("/files/", "", "trailing"),
        job("/files/my%20file%21.txt", "", "escaped"),
        job("/short.txt", os.path.join(out, "no", "such", "dir.txt"), "nofolder"),
        job("/cut.bin", os.path.join(out, "cut.bin"), "cut"),
        job("not a url", os.path.join(out, "never1"), "unparsable"),
        job(refused, os.path.join(out, "never2"), "refused"),
        job("/hop/10", os.path.join(out, "ten.txt"), "ten"),
        job("/hop/11", os.path.join(out, "eleven.txt"), "eleven"),
        job(with_user, os.path.join(out, "secret.txt"), "secret"),
        {"savePath": "", "fileId": "no-url"},
    ]
    _, results = run_downloads(launch, server, jobs)
    names = [j["fileId"] for group in jobs for j in (group if isinstance(group, list) else [group])]
    got = dict(zip(names, results))

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    # Bodies are saved whatever the status.
    for file_id, name, body in [("ok", "ok.bin", big), ("404", "404.html", b"<h1>not found</h1>"),
                                ("500", "500.html", b"server trouble")]:
        assert got[file_id] == ok(), file_id
        assert read(os.path.join(out, name)) == body
        wait_last_event(server, file_id, len(body))
        check_events(events_of(server, file_id), len(body), len(body))

    assert got["chunked"] == ok()
    assert read(os.path.join(out, "chunked.bin")) == b"a" * 5000 + b"b" * 7000 + b"c" * 3000
    wait_last_event(server, "chunked", 15000)
    check_events(events_of(server, "chunked"), 15000, 0)

    assert got["empty"] == ok()
    assert read(os.path.join(out, "empty.bin")) == b""

    assert got["existing"] == ok()
    assert read(existing) == b"new"

    # savePath empty: the raw last segment of the URL text, in Downloads.
    assert got["report"] == ok()
    assert read(os.path.join(downloads, "report.pdf")) == b"%PDF-1.7 report"
    assert got["query"] == ok(), "Linux accepts '?' and '#' in file names"
    assert read(os.path.join(downloads, "q.pdf?v=2#p")) == b"query kept"
    assert got["trailing"] == failed("Is a directory (os error 21)")
    assert got["escaped"] == ok()
    assert read(os.path.join(downloads, "my%20file%21.txt")) == b"escaped"

    assert got["nofolder"] == failed("No such file or directory (os error 2)")
    assert not os.path.exists(os.path.join(out, "no"))

    assert got["cut"] == failed("request or response body error")
    cut_size = len(read(os.path.join(out, "cut.bin")))
    assert 0 < cut_size <= 20000
    wait_last_event(server, "cut", cut_size)
    check_events(events_of(server, "cut"), cut_size, 100000)

    assert got["unparsable"] == failed("builder error")
    assert got["refused"] == failed(f"error sending request for url ({refused})")
    assert not os.path.exists(os.path.join(out, "never1"))
    assert not os.path.exists(os.path.join(out, "never2"))

    assert got["ten"] == ok()
    assert read(os.path.join(out, "ten.txt")) == b"arrived"
    assert got["eleven"] == failed(f"error following redirect for url ({base}/hop/1)")
    assert not os.path.exists(os.path.join(out, "eleven.txt"))

    # Credentials go as Basic authorisation; the request carries nothing else
    # besides Host and accept.
    assert got["secret"] == ok()
    secret = server.requests_for("/secret.txt")[0]["headers"]
    expected_auth = "Basic " + base64.b64encode(b"page user:p@ss").decode()
    assert {k.lower(): v for k, v in secret.items()} == {
        "host": f"127.0.0.1:{server.port}", "accept": "*/*", "authorization": expected_auth}
    plain = server.requests_for("/ok.bin")[0]["headers"]
    assert {k.lower(): v for k, v in plain.items()} == {"host": f"127.0.0.1:{server.port}", "accept": "*/*"}

    assert got["no-url"] == failed(
        "invalid args `url` for command `download_file`: command download_file missing required key url")

    # No event for a download that wrote nothing.
    for file_id in ["empty", "trailing", "nofolder", "unparsable", "refused", "eleven", "no-url"]:
        assert events_of(server, file_id) == [], file_id


# Regression: the runtime used to hand a task to a worker that was about to
# take another one, so the second of two calls could wait for the first.
def test_two_downloads_at_once_keep_their_own_counters(launch, server, tmp_path):
    out = str(tmp_path)
    both_in = threading.Barrier(2, timeout=10)

    def held(letter, count):
        def respond(request):
            request.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
            request.wfile.flush()
            both_in.wait()
            for _ in range(count):
                request.wfile.write(b"1000\r\n" + letter * 4096 + b"\r\n")
                request.wfile.flush()
            request.wfile.write(b"0\r\n\r\n")
        return respond
    raw_route(server, "/pair/a", held(b"a", 20))
    raw_route(server, "/pair/b", held(b"b", 33))

    base = server.base
    jobs = [[{"url": base + "/pair/a", "savePath": os.path.join(out, "a.bin"), "fileId": "pair-a"},
             {"url": base + "/pair/b", "savePath": os.path.join(out, "b.bin"), "fileId": "pair-b"}]]
    _, results = run_downloads(launch, server, jobs)
    assert results == [ok(), ok()]
    for file_id, letter, count in [("pair-a", b"a", 20), ("pair-b", b"b", 33)]:
        with open(os.path.join(out, file_id[-1] + ".bin"), "rb") as f:
            assert f.read() == letter * 4096 * count
        wait_last_event(server, file_id, 4096 * count)
        check_events(events_of(server, file_id), 4096 * count, 0)
