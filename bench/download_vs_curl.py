#!/usr/bin/python3
"""Serves 1 GiB on 127.0.0.1 and prints the download throughput of
download_file (bench_download, progress events on, written to /dev/null)
beside `curl -o /dev/null` of the same URL, with the peak memory of each.

Usage: bench/download_vs_curl.py [BUILD_DIR] [--runs N] [--size BYTES] [--save PATH]
"""

import argparse
import http.server
import json
import os
import resource
import subprocess
import sys
import tempfile
import threading

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def serve(path, size):
    """A threaded server whose every GET gets `path` through sendfile."""
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            with open(path, "rb") as f:
                self.connection.sendfile(f)
            self.close_connection = True

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def run_curl(url, runs):
    speeds = []
    for _ in range(runs):
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}", url],
                             check=True, capture_output=True, text=True).stdout.split()
        speeds.append(float(out[0]))
    # ru_maxrss of the largest child so far: only curl has run yet.
    peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return speeds, peak_kib


def run_ours(binary, url, runs, save):
    env = dict(os.environ, FENWO_BENCH_URL=url, FENWO_BENCH_SAVE=save)
    results = {}
    for _ in range(runs):
        out = subprocess.run([binary, "--benchmark_format=json"], env=env, check=True,
                             capture_output=True, text=True).stdout
        for bench in json.loads(out)["benchmarks"]:
            name = bench["name"].split("/")[0]
            entry = results.setdefault(name, {"speeds": [], "peak_kib": 0, "extra": {}})
            if "error_message" in bench:
                sys.exit(f"{name}: {bench['error_message']}")
            entry["speeds"].append(bench["bytes_per_second"])
            entry["peak_kib"] = max(entry["peak_kib"], bench["peak_rss_kib"])
            for key in ("events", "chunks"):
                if key in bench:
                    entry["extra"][key] = bench[key]
    return results


def mb(value):
    return f"{value / 1e6:8.1f} MB/s"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default=os.environ.get("FENWO_BUILD_DIR", os.path.join(REPO, "build")))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size", type=int, default=1 << 30)
    parser.add_argument("--save", default="/dev/null", help="target of download_file")
    args = parser.parse_args()
    binary = os.path.join(args.build_dir, "bench", "bench_download")
    if not os.path.exists(binary):
        sys.exit(f"{binary} not found: build the bench_download target first")

    with tempfile.TemporaryDirectory(prefix="fenwo-bench-") as tmp:
        body = os.path.join(tmp, "1GiB.bin")
        with open(body, "wb") as f:
            f.truncate(args.size)  # sparse: served from the page cache, no disk
        httpd = serve(body, args.size)
        url = f"http://127.0.0.1:{httpd.server_address[1]}/1GiB.bin"
        print(f"body: {args.size} bytes at {url}; {args.runs} runs each (3 downloads per bench_download run)")

        curl_speeds, curl_peak = run_curl(url, args.runs)
        ours = run_ours(binary, url, args.runs, args.save)
        httpd.shutdown()

    best_curl = max(curl_speeds)
    print(f"{'client':28} {'best':>13} {'median':>13} {'vs curl':>8} {'peak RSS':>10}")
    print(f"{'curl -o /dev/null':28} {mb(best_curl)} {mb(sorted(curl_speeds)[len(curl_speeds) // 2])} "
          f"{'100%':>8} {curl_peak / 1024:7.1f} MiB")
    labels = {"BM_download_file": "download_file (+events)", "BM_http_client_pull": "HTTP client, chunks dropped"}
    for name, entry in ours.items():
        speeds = sorted(entry["speeds"])
        best = speeds[-1]
        extra = ", ".join(f"{k}={v:.0f}/download" for k, v in entry["extra"].items())
        print(f"{labels.get(name, name):28} {mb(best)} {mb(speeds[len(speeds) // 2])} "
              f"{best / best_curl * 100:7.0f}% {entry['peak_kib'] / 1024:7.1f} MiB  {extra}")


if __name__ == "__main__":
    main()
