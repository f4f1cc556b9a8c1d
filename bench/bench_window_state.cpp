// Cost of the main window's event handler per moved and resized event, and
// proof that a whole drag costs one file write.
#include "fake_save_scheduler.hpp"
#include "fake_window.hpp"

#include "src/utils/init/window_state.hpp"

#include <benchmark/benchmark.h>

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
