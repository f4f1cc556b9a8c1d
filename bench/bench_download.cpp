// Throughput of download_file and of the bare HTTP client on loopback.
//
// FENWO_BENCH_URL: the URL to fetch (bench/download_vs_curl.py serves 1 GiB
// there); without it a built-in loopback server sends FENWO_BENCH_BYTES
// (default 256 MiB). FENWO_BENCH_SAVE: the target file (default /dev/null).
// Progress events are on: a native listener counts them.
#include "fake_window.hpp"

#include "src/command/cmds/commands.hpp"

#include <plat/http.hpp>
#include <tressal/app.hpp>
#include <tressal/window.hpp>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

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

// Serves `size` bytes to every GET, from one 1 MiB buffer, until the process ends.
class BuiltInServer {
public:
    explicit BuiltInServer(std::uint64_t size) : m_size(size) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 16);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        std::thread([this] { accept_loop(); }).detach();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/1GiB.bin"; }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::thread([this, fd] { serve(fd); }).detach();
        }
    }
    void serve(int fd) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            head.append(buffer, static_cast<size_t>(n));
        }
        std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_size) + "\r\nConnection: close\r\n\r\n";
        ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
        static const std::string block(1024 * 1024, 'b');
        std::uint64_t left = m_size;
        while (left > 0) {
            size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, block.size()));
            ssize_t sent = ::send(fd, block.data(), n, MSG_NOSIGNAL);
            if (sent <= 0)
                break;
            left -= static_cast<std::uint64_t>(sent);
        }
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
    }
    std::uint64_t m_size;
    int m_listener = -1;
    std::uint16_t m_port = 0;
};

const std::string& bench_url() {
    static const std::string url = [] {
        if (const char* given = std::getenv("FENWO_BENCH_URL"))
            return std::string(given);
        static BuiltInServer server(env_bytes());
        return server.url();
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
