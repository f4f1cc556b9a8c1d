// Reading one page message on the main thread: a quick call, and calls with
// a large string argument (1, 10 and 50 MB), beside the JSON library's own
// parser on the same text.
#include "core/json_reader.hpp"
#include "core/page_message.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string message_with_pad(size_t megabytes) {
    return "0123456789abcdef0123456789abcdef\ntressal://localhost\n"
           R"({"cmd":"get_exe_dir","callback":1,"error":2,"payload":{"pad":")" +
           std::string(megabytes << 20, 'x') + "\"}}";
}

void BM_parse_page_message(benchmark::State& state) {
    const std::string text = message_with_pad(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto message = tressal::parse_page_message(text);
        if (!message)
            state.SkipWithError("not read");
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_parse_page_message)->Arg(0)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// The library's parser on the call part of the same text, for comparison.
void BM_library_parse(benchmark::State& state) {
    const std::string text = message_with_pad(static_cast<size_t>(state.range(0)));
    const std::string_view call = std::string_view(text).substr(text.find('{'));
    for (auto _ : state) {
        auto value = tressal::Json::parse(call, nullptr, false);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * call.size()));
}
BENCHMARK(BM_library_parse)->Arg(0)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_quick_call(benchmark::State& state) {
    const std::string text = "0123456789abcdef0123456789abcdef\ntressal://localhost\n"
                             R"({"cmd":"get_env_var","callback":1,"error":2,"payload":{"name":"HOME"}})";
    for (auto _ : state) {
        auto message = tressal::parse_page_message(text);
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_quick_call)->Unit(benchmark::kMicrosecond);

}  // namespace
