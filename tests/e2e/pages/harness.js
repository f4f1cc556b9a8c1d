// Helpers for local test pages: call a command and report to the test server.
window.call = function (cmd, args) {
  return window.__TRESSAL_IPC__.invoke(cmd, args).then(
    (value) => ({ ok: true, value: value }),
    (error) => ({ ok: false, value: error })
  );
};
window.report = function (obj) {
  const server = new URLSearchParams(location.search).get("server");
  return fetch(server + "/report", { method: "POST", body: JSON.stringify(obj), headers: { "Content-Type": "text/plain" } });
};
