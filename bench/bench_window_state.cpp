// Cost of the main window's event handler per moved and resized event, and
// proof that a whole drag costs one file write; the cost of saving deep and
// wide tables, and of refusing a file nested too deep.
#include "fake_save_scheduler.hpp"
#include "fake_window.hpp"

#include "src/utils/init/window_state.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using fenwo_test::moved;
using fenwo_test::resized;
using namespace std::chrono_literals;

struct Fixture {
    std::string folder;
    std::shared_ptr<fenwo_test::ManualSaveScheduler> clock = std::make_shared<fenwo_test::ManualSaveScheduler>();
    std::shared_ptr<tressal::store::Store> store;
    // A normal window on screen: neither minimized, maximized nor full screen.
    fenwo_test::FakeWindow window;

    explicit Fixture(std::shared_ptr<tressal::store::SaveScheduler> scheduler = nullptr) {
        window.logging = fenwo_test::FakeWindow::Logging::Off;
        std::string pattern = (std::filesystem::temp_directory_path() / "fenwo-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
        tressal::store::Store::Options options;
        options.scheduler = scheduler ? std::move(scheduler) : clock;
        // Every set announces its change, as in the program (nobody listens here).
        options.on_change = [](std::string payload) { benchmark::DoNotOptimize(payload); };
        store = tressal::store::Store::open(folder + "/app_data.json", std::move(options));
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// One moved event: two queries and one set, no file write.
void BM_MovedEvent(benchmark::State& state) {
    Fixture f;
    std::int32_t x = 1;
    for (auto _ : state)
        fenwo::on_main_window_event(f.window, f.store, moved(x++ % 2000 + 1, 300));
    state.counters["file_writes"] = static_cast<double>(f.store->write_count());
}
BENCHMARK(BM_MovedEvent);

// The same with the runtime's real timers, as in the program: each event
// cancels the pending wait and starts a new one.
void BM_MovedEventRuntimeTimers(benchmark::State& state) {
    Fixture f(tressal::store::runtime_save_scheduler());
    std::int32_t x = 1;
    for (auto _ : state)
        fenwo::on_main_window_event(f.window, f.store, moved(x++ % 2000 + 1, 300));
    state.counters["file_writes"] = static_cast<double>(f.store->write_count());
}
BENCHMARK(BM_MovedEventRuntimeTimers);

// One resized event: three queries and three sets, no file write.
void BM_ResizedEvent(benchmark::State& state) {
    Fixture f;
    std::uint32_t w = 400;
    for (auto _ : state)
        fenwo::on_main_window_event(f.window, f.store, resized(w++ % 1500 + 400, 600));
    state.counters["file_writes"] = static_cast<double>(f.store->write_count());
}
BENCHMARK(BM_ResizedEvent);

// A drag of N events 16 ms apart (moves and resizes alternating), then the
// 100 ms wait: the whole drag costs one file write.
void BM_DragThenDelayedSave(benchmark::State& state) {
    Fixture f;
    const auto events = static_cast<int>(state.range(0));
    std::uint64_t drags = 0;
    for (auto _ : state) {
        for (int i = 0; i < events; ++i) {
            if (i % 2 == 0)
                fenwo::on_main_window_event(f.window, f.store, moved(100 + i, 100 + i));
            else
                fenwo::on_main_window_event(f.window, f.store, resized(800 + i, 600));
            f.clock->advance(16ms);
        }
        f.clock->advance(100ms);
        ++drags;
    }
    const auto writes = f.store->write_count();
    if (writes != drags)
        state.SkipWithError("a drag cost more or fewer than one file write");
    state.counters["events_per_drag"] = events;
    state.counters["file_writes_per_drag"] = static_cast<double>(writes) / static_cast<double>(drags);
}
BENCHMARK(BM_DragThenDelayedSave)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Arrays `levels - 1` deep under one key, so the whole table nests `levels`
// deep; the innermost array holds `leaves` numbers.
tressal::Json nested_table(std::int64_t levels, std::int64_t leaves) {
    tressal::Json inner = tressal::Json::array();
    for (std::int64_t i = 0; i < leaves; ++i)
        inner.push_back(i);
    for (std::int64_t i = 2; i < levels; ++i)
        inner = tressal::Json::array({std::move(inner)});
    return {{"deep", std::move(inner)}};
}

void serialize(benchmark::State& state, const tressal::Json& table, std::size_t compact_size) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = tressal::store::serialize_table(table);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    // Flat bytes per second across sizes: the cost follows what is written.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["bytes_written"] = static_cast<double>(bytes);
    state.counters["written_per_compact_byte"] = static_cast<double>(bytes) / static_cast<double>(compact_size);
}

// Deep tables up to the deepest a file may hold: the indentation makes the
// text grow with the square of the depth.
void BM_SerializeDeep(benchmark::State& state) {
    const auto table = nested_table(state.range(0), 1);
    serialize(state, table, table.dump().size());
}
BENCHMARK(BM_SerializeDeep)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

// The most a file can make a save write: many leaves at the deepest level.
void BM_SerializeDeepAndWide(benchmark::State& state) {
    const auto table = nested_table(512, state.range(0));
    serialize(state, table, table.dump().size());
}
BENCHMARK(BM_SerializeDeepAndWide)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Wide and shallow: many entries like the window's own.
void BM_SerializeWide(benchmark::State& state) {
    tressal::Json table = tressal::Json::object();
    for (std::int64_t i = 0; i < state.range(0); ++i)
        table["entry_" + std::to_string(i)] = {{"width", 800 + i}, {"height", 600}};
    serialize(state, table, table.dump().size());
}
BENCHMARK(BM_SerializeWide)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Opening a store on a file nested far too deep: refused before parsing.
void BM_OpenTooDeepFile(benchmark::State& state) {
    const auto levels = static_cast<std::size_t>(state.range(0));
    std::string pattern = (std::filesystem::temp_directory_path() / "fenwo-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = pattern + "/app_data.json";
    {
        std::string text = "{\"deep\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
            state.SkipWithError("cannot write the file");
            return;
        }
        std::fclose(f);
    }
    auto clock = std::make_shared<fenwo_test::ManualSaveScheduler>();
    for (auto _ : state) {
        tressal::store::Store::Options options;
        options.scheduler = clock;
        auto store = tressal::store::Store::open(path, std::move(options));
        if (!store->snapshot().empty())
            state.SkipWithError("a file nested too deep was loaded");
    }
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
}
BENCHMARK(BM_OpenTooDeepFile)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
