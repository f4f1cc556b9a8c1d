// The shared runtime: tasks never wait behind blocked ones; timers fire once
// unless cancelled.
#include <tressal/runtime.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// Regression: a task spawned while an idle worker had not yet picked up the
// previous one used to queue behind it.
TEST(Runtime, BlockingTasksSpawnedBackToBackAllRunAtOnce) {
    auto& runtime = tressal::Runtime::shared();
    for (int round = 0; round < 20; ++round) {
        constexpr int tasks = 8;
        struct Shared {
            std::mutex mutex;
            std::condition_variable cv;
            int started = 0;
        };
        auto shared = std::make_shared<Shared>();
        for (int i = 0; i < tasks; ++i) {
            runtime.spawn([shared] {
                std::unique_lock lock(shared->mutex);
                ++shared->started;
                shared->cv.notify_all();
                // Every task blocks until all of them have started (or gives up).
                shared->cv.wait_for(lock, 10s, [&] { return shared->started == tasks; });
            });
        }
        std::unique_lock lock(shared->mutex);
        ASSERT_TRUE(shared->cv.wait_for(lock, 10s, [&] { return shared->started == tasks; }))
            << "round " << round << ": only " << shared->started << " of " << tasks << " tasks ran at once";
    }
}

TEST(Runtime, TimerFiresOnceAndCancelStopsIt) {
    auto& runtime = tressal::Runtime::shared();
    std::mutex mutex;
    std::condition_variable cv;
    int fired = 0;
    auto timer = runtime.schedule_after(10ms, [&] {
        std::lock_guard lock(mutex);
        ++fired;
        cv.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired == 1; }));
    }
    EXPECT_FALSE(timer->cancel()) << "a timer that ran cannot be cancelled";

    std::atomic<bool> cancelled_ran{false};
    auto cancelled = runtime.schedule_after(50ms, [&] { cancelled_ran = true; });
    EXPECT_TRUE(cancelled->cancel());
    // A later timer firing shows the cancelled one's time has passed.
    auto later = runtime.schedule_after(100ms, [&] {
        std::lock_guard lock(mutex);
        ++fired;
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired == 2; }));
    EXPECT_FALSE(cancelled_ran);
}

TEST(Runtime, BlockOnRunsOnTheCallingThread) {
    auto caller = std::this_thread::get_id();
    auto ran_on = tressal::block_on_async_runtime([] { return std::this_thread::get_id(); });
    EXPECT_TRUE(ran_on == caller);
}

}  // namespace
