const { invoke } = window.__TRESSAL__.core;
const { WebviewWindow } = window.__TRESSAL__.webviewWindow;

// Reserved-domain placeholders used when the input is left empty.
const DEFAULT_PAGE_URL = "https://example.com/about";
const DEFAULT_SITE_URL = "https://example.org/docs/";
const DEFAULT_DOWNLOAD_URL = "https://example.net/downloads/app_x64-setup.exe";

let inputValue;

window.addEventListener("DOMContentLoaded", () => {
  inputValue = document.querySelector("#inputValue").value;

  // Opens a web page in the browser.
  document.querySelector("#openUrl").addEventListener("click", async function (event) {
    event.preventDefault();
    console.log("open_url_browser clicked", inputValue);
    await invoke("open_url", {
      url: inputValue || DEFAULT_PAGE_URL,
    });
  });

  // Opens a second window.
  document.querySelector("#openUrlNew").addEventListener("click", async function (event) {
    event.preventDefault();
    console.log("open_url_new clicked", inputValue);
    const webview = new WebviewWindow("my-label", {
      url: inputValue || DEFAULT_SITE_URL,
      center: true,
      width: 800,
      height: 400,
      focus: true,
      title: "Tressal Window",
    });
    await webview.once("tressal://created", () => {
      console.log("window created");
    });
    await webview.once("tressal://error", (err) => {
      console.log("window creation failed", err);
    });
  });

  // Runs a command.
  document.querySelector("#runCommand").addEventListener("click", async function (event) {
    event.preventDefault();
    console.log("run_command clicked", inputValue);
    const response = await invoke("run_command", {
      command: inputValue || "node -v",
    });
    console.log("run_command returned", response);
    document.querySelector("#result").textContent = response;
  });

  // Download a file.
  document.querySelector("#downloadFile").addEventListener("click", async function (event) {
    event.preventDefault();
    console.log("download_file clicked", inputValue);
    const response = await invoke("download_file", {
      url: inputValue || DEFAULT_DOWNLOAD_URL,
      savePath: "",
      fileId: "1111",
    });
    console.log("download_file returned", response);
    document.querySelector("#result").textContent = response;
  });

  // Where the executable lives.
  document.querySelector("#getExeDir").addEventListener("click", async function (event) {
    event.preventDefault();
    console.log("get_exe_dir clicked");
    const response = await invoke("get_exe_dir", {});
    console.log("get_exe_dir returned", response);
    document.querySelector("#result").textContent = response;
  });

  // Read an environment variable.
  document.querySelector("#getEnvVar").addEventListener("click", async function (event) {
    event.preventDefault();
    console.log("get_env_var clicked", inputValue);
    const response = await invoke("get_env_var", {
      name: inputValue || "PATH",
    });
    console.log("get_env_var returned", response);
    document.querySelector("#result").textContent = response;
  });

  // A free loopback TCP port.
  document.querySelector("#findPort").addEventListener("click", async function (event) {
    event.preventDefault();
    console.log("find_port clicked");
    const response = await invoke("find_port", {});
    console.log("find_port returned", response);
    document.querySelector("#result").textContent = response;
  });
});

