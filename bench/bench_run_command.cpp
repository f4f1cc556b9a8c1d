// Throughput of child-process capture and of run_command for a command that
// prints 100 MiB, plus the decoders on the same amount of text.
#include "src/command/cmds/commands.hpp"

#include <plat/decode.hpp>
#include <plat/process.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// 100 shifted left by 20 gives 104857600 bytes, which is 100 MiB.
constexpr std::size_t k_size = 100u << 20;

// A folder holding a stand-in pwsh that evaluates its -Command text, put first
// on PATH for the whole run.
const std::string& stand_in_dir() {
    // The lambda runs once per process; later calls return the same folder and leave PATH alone.
    static const std::string dir = [] {
        std::string pattern = "/tmp/fenwo-bench-XXXXXX";
        // mkdtemp replaces the XXXXXX inside pattern's own buffer, so pattern becomes the folder's
        // path; if it fails, the whole run aborts.
        if (!mkdtemp(pattern.data()))
            std::abort();
        const std::string script = pattern + "/pwsh";
        // The script evaluates its second argument, so "pwsh -Command TEXT" runs TEXT with sh.
        std::ofstream(script) << "#!/bin/sh\neval \"$2\"\n";
        chmod(script.c_str(), 0755);
        const char* old = std::getenv("PATH");
        // Prepended so this pwsh is found before any other; when PATH is unset, /usr/bin:/bin is
        // used after it.
        setenv("PATH", (pattern + ":" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
        return pattern;
    }();
    return dir;
}

// head reads exactly k_size zero bytes and tr turns each one into 'a', giving k_size letters with
// no newline.
const std::string k_print_100mib = "head -c " + std::to_string(k_size) + " /dev/zero | tr '\\0' a";

void BM_RunProcessCapture100MiB(benchmark::State& state) {
    plat::ProcessCommand command("/bin/sh");
    command.arg("-c").arg(k_print_100mib);
    for (auto _ : state) {
        auto output = plat::run_process_capture(command);
        // A failed start or a capture shorter or longer than k_size ends the run with an error.
        if (!output || output->stdout_bytes.size() != k_size) {
            state.SkipWithError("capture failed");
            return;
        }
        benchmark::DoNotOptimize(output->stdout_bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_size));
}
BENCHMARK(BM_RunProcessCapture100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Baseline: the same bytes through one more pipe into cat, no capture, to
// show what a pipe costs on this machine.
void BM_PipeThroughCatBaseline100MiB(benchmark::State& state) {
    plat::ProcessCommand command("/bin/sh");
    command.arg("-c").arg(k_print_100mib + " | cat > /dev/null");
    for (auto _ : state) {
        auto status = plat::run_process_silent(command);
        if (!status || !status->success()) {
            state.SkipWithError("baseline failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_size));
}
BENCHMARK(BM_PipeThroughCatBaseline100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The whole command below the web view: start, capture, decode, JSON reply.
void BM_RunCommand100MiB(benchmark::State& state) {
    stand_in_dir();
    for (auto _ : state) {
        std::size_t reply_size = 0;
        tressal::CommandCall call;
        call.command = call.reply_command = "run_command";
        call.payload = tressal::Json{{"command", k_print_100mib}};
        call.responder = std::make_shared<tressal::Responder>(
            [&](std::string_view, std::uint32_t, std::uint32_t, const tressal::CommandReply& reply) {
                reply_size = reply.ok ? reply.json.size() : 0;
            });
        fenwo::cmds::run_command(std::move(call));
        // k_size + 2 is the output as one JSON string: 104857600 letters, which need no escaping,
        // plus the two quotes.
        if (reply_size != k_size + 2) {
            state.SkipWithError("run_command failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_size));
}
BENCHMARK(BM_RunCommand100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

std::vector<std::uint8_t> sample(std::string_view unit) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(k_size);
    // Only whole copies of unit are added, so the sample can fall short of k_size; the 27-byte
    // ASCII line fits 3883614 times, giving 104857578 bytes.
    while (bytes.size() + unit.size() <= k_size)
        bytes.insert(bytes.end(), unit.begin(), unit.end());
    return bytes;
}

void decode_bench(benchmark::State& state, plat::Encoding encoding, std::string_view unit) {
    const std::vector<std::uint8_t> bytes = sample(unit);
    for (auto _ : state)
        benchmark::DoNotOptimize(plat::decode_bytes(encoding, bytes));
    // Throughput uses the sample's real size, not k_size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeUtf8Ascii(benchmark::State& s) { decode_bench(s, plat::Encoding::Utf8, "plain ascii line of output\n"); }
void BM_DecodeUtf8Mixed(benchmark::State& s) { decode_bench(s, plat::Encoding::Utf8, "\xE4\xB8\xAD\xE6\x96\x87 text\n"); }
// The explicit length of 6 keeps the embedded zero bytes, which a plain literal would cut off at
// the first NUL.
void BM_DecodeUtf16Le(benchmark::State& s) { decode_bench(s, plat::Encoding::Utf16Le, std::string_view("a\0\x2D\x4E\n\0", 6)); }
void BM_DecodeGbk(benchmark::State& s) { decode_bench(s, plat::Encoding::Gbk, "\xD6\xD0\xCE\xC4 text\r\n"); }
BENCHMARK(BM_DecodeUtf8Ascii)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DecodeUtf8Mixed)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DecodeUtf16Le)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DecodeGbk)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
