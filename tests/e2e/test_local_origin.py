"""The local origin serves the compiled-in assets, with its fallbacks."""

import json
import os

from conftest import REPO, local_page_url

# Fetches each path on the local origin and reports what came back.
PROBE_PAGE = """<!doctype html><html><body><script src="/harness.js"></script><script>
const paths = %s;
(async () => {
  const results = {};
  for (const path of paths) {
    const r = await fetch(path);
    const bytes = new Uint8Array(await r.arrayBuffer());
    let hex = '';
    for (const b of bytes) hex += b.toString(16).padStart(2, '0');
    results[path] = {status: r.status, type: r.headers.get('Content-Type'),
                     csp: r.headers.get('Content-Security-Policy'), hex: hex};
  }
  report({kind: 'assets', results: results, globalApi: typeof window.__TRESSAL__});
})();
</script></body></html>"""


def source(name):
    with open(os.path.join(REPO, "src", name), "rb") as f:
        return f.read()


def test_assets_fallbacks_and_types(launch, server):
    index, script, styles = source("index.html"), source("main.js"), source("styles.css")
    cases = {
        "/index.html": (index, "text/html"),
        "/main.js?v=1#top": (script, "text/javascript"),
        "/styles.css": (styles, "text/css"),
        # The bare origin, a name without extension and unknown paths all end
        # at the demonstration page.
        "/": (index, "text/html"),
        "/index": (index, "text/html"),
        "/no/such/page": (index, "text/html"),
        # Lookups are exact: another letter case is an unknown path.
        "/MAIN.JS": (index, "text/html"),
    }
    page = PROBE_PAGE % json.dumps(list(cases))
    launch(start_url=local_page_url("probe.html") + "?server=" + server.base, pages={"probe.html": page})
    report = server.wait_report("assets")
    assert report["globalApi"] == "undefined"
    for path, (expected, content_type) in cases.items():
        got = report["results"][path]
        assert got["status"] == 200, path
        assert got["type"].split(";")[0] == content_type, path
        assert got["csp"] is None, path
        assert bytes.fromhex(got["hex"]) == expected, path
