// Throughput of download_file and of the bare HTTP client on loopback.
//
// FENWO_BENCH_URL: the URL to fetch (bench/download_vs_curl.py serves 1 GiB
// there); without it a built-in loopback server sends FENWO_BENCH_BYTES
// (default 256 MiB). FENWO_BENCH_SAVE: the target file (default /dev/null).
// Progress events are on: a native listener counts them.
#include "fake_window.hpp"
#include "loopback_http_server.hpp"

#include "src/command/cmds/commands.hpp"

#include <plat/http.hpp>
#include <tressal/app.hpp>
#include <tressal/window.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Peak resident memory of this process so far, in KiB (VmHWM).
double peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::atof(line.c_str() + 6);
    return 0;
}

std::uint64_t env_bytes() {
    const char* value = std::getenv("FENWO_BENCH_BYTES");
    return value ? std::strtoull(value, nullptr, 10) : 256ull * 1024 * 1024;
}

// Answers every GET with `size` bytes, sent from one 1 MiB buffer.
void send_bytes(std::uint64_t size, fenwo_test::HttpConnection& connection) {
    if (!connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                         "\r\nConnection: close\r\n\r\n"))
        return;
    static const std::string block(1024 * 1024, 'b');
    for (std::uint64_t left = size; left > 0;) {
        size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, block.size()));
        if (!connection.send(std::string_view(block.data(), n)))
            return;
        left -= n;
    }
}

const std::string& bench_url() {
    static const std::string url = [] {
        if (const char* given = std::getenv("FENWO_BENCH_URL"))
            return std::string(given);
        static fenwo_test::LoopbackHttpServer server(
            [size = env_bytes()](const fenwo_test::HttpRequest&, fenwo_test::HttpConnection& connection) {
                send_bytes(size, connection);
            });
        return server.url("/1GiB.bin");
    }();
    return url;
}

std::string bench_target() {
    const char* given = std::getenv("FENWO_BENCH_SAVE");
    return given ? given : "/dev/null";
}

// The whole command: request, file writes, one event per chunk.
void BM_download_file(benchmark::State& state) {
    auto app = std::make_shared<fenwo_test::InlineApp>();
    auto window = std::make_shared<fenwo_test::FakeWindow>("main", app);
    std::atomic<std::uint64_t> events{0}, last_downloaded{0};
    app->listen("download_progress", [&](std::string_view json) {
        ++events;
        // Cheap read of "downloaded" so the payload is looked at.
        size_t at = json.find("\"downloaded\":");
        last_downloaded = std::strtoull(json.data() + at + 13, nullptr, 10);
    });
    std::uint64_t bytes = 0;
    bool failed = false;
    for (auto _ : state) {
        tressal::CommandCall call;
        call.webview = window;
        call.command = call.reply_command = "download_file";
        call.payload = tressal::Json{{"url", bench_url()}, {"savePath", bench_target()}, {"fileId", "bench"}};
        call.responder = std::make_shared<tressal::Responder>(
            [&](std::string_view, std::uint32_t, std::uint32_t, const tressal::CommandReply& reply) {
                if (!reply.ok) {
                    failed = true;
                    state.SkipWithError(("download failed: " + reply.json).c_str());
                }
            });
        fenwo::cmds::download_file(std::move(call));
        if (failed)
            break;
        bytes += last_downloaded;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
    state.counters["peak_rss_kib"] = peak_rss_kib();
}
BENCHMARK(BM_download_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The client alone: chunks pulled and dropped.
void BM_http_client_pull(benchmark::State& state) {
    std::uint64_t bytes = 0, chunks = 0;
    for (auto _ : state) {
        auto client = plat::new_http_client();
        auto response = client->get(bench_url());
        if (!response) {
            state.SkipWithError(response.error().message.c_str());
            break;
        }
        for (;;) {
            auto chunk = response->next_body_chunk();
            if (!chunk) {
                state.SkipWithError(chunk.error().message.c_str());
                return;
            }
            if (!*chunk)
                break;
            bytes += (*chunk)->size();
            ++chunks;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kAvgIterations);
    state.counters["peak_rss_kib"] = peak_rss_kib();
}
BENCHMARK(BM_http_client_pull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
