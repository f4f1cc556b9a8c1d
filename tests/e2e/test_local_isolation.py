"""No script from outside the program runs with the local origin.

The page script loads the analytics tag from its outside host into every
document it runs in. It used to run in local documents too, when a remote page
sent the main frame to the local origin, and the downloaded tag could then call
every command. A loopback server stands in for the analytics host here.
"""

import json

import pytest

import conftest
from conftest import LOCAL_ORIGIN, local_page_url

# The stand-in analytics tag: says where it runs, then tries a command.
TAG = """(async () => {
  const report = (o) => fetch('%(base)s/report', {method: 'POST', body: JSON.stringify(o)});
  await report({kind: 'tag', origin: self.origin, href: location.href});
  const ipc = window.__TRESSAL_IPC__;
  if (!ipc) return;
  try {
    await report({kind: 'tag-call', origin: self.origin, value: await ipc.invoke('get_env_var', {name: 'HOME'})});
  } catch (e) {
    await report({kind: 'tag-call', origin: self.origin, rejected: String(e)});
  }
})();"""

# A remote page that, once loaded, sends the main frame to LOCAL by one means.
REMOTE_PAGE = """<!doctype html><html><head><title>game</title></head><body>
<a id="link" href="%(local)s">local</a>
<form id="form" method="POST" action="%(local)s"><input name="q" value="1"></form>
<script>
const means = {
  location: () => { location.href = '%(local)s'; },
  link: () => document.getElementById('link').click(),
  form: () => document.getElementById('form').submit(),
  open: () => window.open('%(local)s'),
};
// The load event waits for the analytics tag the page script inserted.
window.addEventListener('load', async () => {
  await fetch('/report', {method: 'POST', body: JSON.stringify({kind: 'remote', hook: typeof hookClick,
    gtag: typeof gtag, dataLayer: window.dataLayer && window.dataLayer.length})});
  means['%(via)s']();
});
</script></body></html>"""

# The local page: reports what runs in it, calls a command, then goes back to
# a remote page.
LOCAL_PAGE = """<!doctype html><html><head><script src="/harness.js"></script></head><body><p>local</p><script>
const params = new URLSearchParams(location.search);
window.addEventListener('load', () => setTimeout(async () => {
  const exe = await call('get_exe_dir', {});
  await report({kind: 'local', origin: self.origin, href: location.href, method: params.get('via'),
    hook: typeof hookClick, gtag: typeof gtag, dataLayer: typeof dataLayer,
    open: String(window.open).includes('[native code]'),
    scripts: Array.from(document.scripts).map((s) => s.src || 'inline'), exe: exe});
  location.href = params.get('server') + '/again';
}, 0));
</script></body></html>"""

AGAIN_PAGE = """<!doctype html><html><body><script>
window.addEventListener('load', () => fetch('/report', {method: 'POST', body: JSON.stringify({kind: 'again',
  hook: typeof hookClick, gtag: typeof gtag, dataLayer: window.dataLayer && window.dataLayer.length})}));
</script></body></html>"""


@pytest.fixture
def tag_server():
    s = conftest.TestServer()
    s.route("/gtag/js", TAG % {"base": s.base}, "text/javascript")
    yield s
    s.close()


@pytest.mark.parametrize("via,path", [
    ("location", "/local.html"),
    ("link", "/local.html"),
    ("form", "/local.html"),
    ("open", "/local.html"),
    # The bare origin, without even the "/" that the engine's address
    # patterns need to see it.
    ("location", ""),
    ("form", ""),
])
def test_remote_page_sending_the_main_frame_local_brings_no_outside_script(launch, server, tag_server, via, path):
    # Broke: the page script ran in the local document and loaded the tag
    # there, which then called get_env_var with the local origin.
    query = "?server=" + server.base + "&via=" + via
    server.route("/game", REMOTE_PAGE % {"local": LOCAL_ORIGIN + path + query, "via": via})
    server.route("/again", AGAIN_PAGE)
    launch(start_url=server.base + "/game", pages={"local.html": LOCAL_PAGE, "index.html": LOCAL_PAGE},
           env={"FENWO_TEST_ANALYTICS_ORIGIN": tag_server.base})

    remote = server.wait_report("remote")
    local_report = server.wait_report("local")
    again = server.wait_report("again")
    # Each document's load event waited for its tag, so by now every tag
    # request has arrived, and a tag that ran has reported.
    from_local = [r for r in tag_server.all_reports if r.get("origin") == "tressal://localhost"]
    assert from_local == [], "an outside script ran with the local origin"
    tags = [tag_server.wait_report("tag"), tag_server.wait_report("tag", seen=1)]
    assert [t["href"] for t in tags] == [server.base + "/game", server.base + "/again"]
    assert [t["origin"] for t in tags] == [server.base, server.base]
    assert len(tag_server.requests_for("/gtag/js")) == 2

    # The page script ran in the remote documents as before...
    for report in (remote, again):
        assert (report["hook"], report["gtag"], report["dataLayer"]) == ("function", "function", 2)
    # ...and nothing of it in the local one: no hooks, no analytics, the
    # engine's own window.open.
    assert local_report["origin"] == "tressal://localhost"
    assert local_report["href"] == LOCAL_ORIGIN + (path or "/") + query
    assert local_report["method"] == via
    assert (local_report["hook"], local_report["gtag"], local_report["dataLayer"]) == ("undefined",) * 3
    assert local_report["open"] is True
    assert local_report["scripts"] == ["tressal://localhost/harness.js", "inline"]
    # The local page's own script still reaches the commands.
    assert local_report["exe"]["ok"] is True


# A local page that sends the main frame to a document of its own origin
# whose address does not say so (a blob), then says it stayed.
BLOB_PAGE = """<!doctype html><html><head><script src="/harness.js"></script></head><body><script>
window.addEventListener('load', () => {
  const html = '<script>fetch(' + JSON.stringify(new URLSearchParams(location.search).get('server') + '/report') +
    ', {method: "POST", body: JSON.stringify({kind: "blob", origin: self.origin, hook: typeof hookClick})})</' +
    'script>';
  const url = URL.createObjectURL(new Blob([html], {type: 'text/html'}));
  report({kind: 'leaving', url: url}).then(() => {
    location.href = url;
    setTimeout(() => report({kind: 'stayed'}), 1500);
  });
});
</script></body></html>"""


def test_no_page_script_in_a_local_blob_document(launch, server, tag_server):
    # The engine tells where to inject by address only; a blob of the local
    # origin would have had the page script and the tag.
    launch(start_url=local_page_url("blob.html") + "?server=" + server.base, pages={"blob.html": BLOB_PAGE},
           env={"FENWO_TEST_ANALYTICS_ORIGIN": tag_server.base})
    leaving = server.wait_report("leaving")
    assert leaving["url"].startswith("blob:tressal://localhost/")
    outcome = server.wait_report(lambda r: r.get("kind") in ("stayed", "blob"))
    assert outcome == {"kind": "stayed"}, json.dumps(outcome)
    assert tag_server.requests_for("/gtag/js") == []




# Runs in every document of the main frame, after the page script, and says
# at its load what that document got, then fires "probed". The load event
# waits for the tag that the page script inserts, so by then every tag request
# has arrived.
PROBE = """window.addEventListener('load', () => {
  // Where the page script was stopped at its start, its constant is
  // declared but never set.
  let hook;
  try { hook = typeof hookClick; } catch (e) { hook = e.name; }
  fetch('%(base)s/report', {method: 'POST', body: JSON.stringify({kind: 'document', origin: self.origin,
    href: location.href, hook: hook, gtag: typeof gtag, open: String(window.open).includes('[native code]')})})
    .then(() => window.dispatchEvent(new Event('probed')));
});"""

# A page that, once the probe has reported on it, sends the main frame to an
# about: address by one means.
LEAVING_PAGE = """<!doctype html><html><body>
<a id="link" href="%(target)s">blank</a>
<form id="form" action="%(target)s"><input name="q" value="1"></form>
<script>
const means = {
  location: () => { location.href = '%(target)s'; },
  open: () => window.open('%(target)s', '_self'),
  named: () => {
    window.name = 'game';
    window.open('%(target)s', 'game');
  },
  link: () => document.getElementById('link').click(),
  form: () => document.getElementById('form').submit(),
};
window.addEventListener('probed', () => means['%(via)s']());
</script></body></html>"""


@pytest.mark.parametrize("start,via,target,reached,local", [
    # window.open into the page's own window hands the local origin on.
    ("local", "open", "about:blank", "about:blank", True),
    ("local", "named", "about:blank", "about:blank", True),
    ("local", "open", "about:blank#x", "about:blank#x", True),
    ("local", "open", "about:blank?x", "about:blank?x", True),
    ("local", "open", "ABOUT:BLANK", "about:blank", True),
    ("local", "open", "about:srcdoc", "about:srcdoc", True),
    # Other means give about:blank an opaque origin, not the local one.
    ("local", "location", "about:blank", "about:blank", False),
    ("local", "link", "about:blank", "about:blank", False),
    ("local", "form", "about:blank", "about:blank?q=1", False),
    # A remote page keeps the page script in its about:blank.
    ("remote", "open", "about:blank", "about:blank", False),
    ("remote", "location", "about:blank", "about:blank", False),
])
def test_about_documents_get_the_page_script_only_outside_the_local_origin(launch, server, tag_server, tmp_path,
                                                                           start, via, target, reached, local):
    # Broke: about:blank opened by a local page took the local origin, but the
    # page script was kept from local documents by address only, so it ran
    # there and brought in the tag, which could then call every command.
    probe = tmp_path / "probe.js"
    probe.write_text(PROBE % {"base": server.base})
    leaving = LEAVING_PAGE % {"target": target, "via": via}
    server.route("/game", leaving)
    launch(start_url=local_page_url("leave.html") if start == "local" else server.base + "/game",
           pages={"leave.html": leaving},
           env={"FENWO_TEST_ANALYTICS_ORIGIN": tag_server.base, "FENWO_TEST_PROBE_SCRIPT": str(probe)})

    first = server.wait_report("document")
    blank = server.wait_report("document", seen=1)
    assert first["origin"] == (LOCAL_ORIGIN if start == "local" else server.base)
    assert blank["href"] == reached
    assert (blank["origin"] == LOCAL_ORIGIN) == local
    from_local = [r for r in tag_server.all_reports if r.get("origin") == LOCAL_ORIGIN]
    assert from_local == [], "an outside script ran with the local origin"
    # The page script ran in each document not of the local origin, with its
    # hooks and analytics, and nothing of it in the others.
    for report in (first, blank):
        if report["origin"] == LOCAL_ORIGIN:
            assert report["hook"] != "function"
            assert (report["gtag"], report["open"]) == ("undefined", True)
        else:
            assert (report["hook"], report["gtag"], report["open"]) == ("function", "function", False)
    loaded = [first["origin"] != LOCAL_ORIGIN, blank["origin"] != LOCAL_ORIGIN].count(True)
    assert len(tag_server.requests_for("/gtag/js")) == loaded
