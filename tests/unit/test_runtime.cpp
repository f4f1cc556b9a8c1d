// The shared runtime: tasks never wait behind blocked ones; timers fire once
// unless cancelled; a thread that cannot be started fails only its own task.
#include <plat/os.hpp>
#include <tressal/runtime.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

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
            auto started = runtime.spawn([shared] {
                std::unique_lock lock(shared->mutex);
                ++shared->started;
                shared->cv.notify_all();
                // Every task blocks until all of them have started (or gives up).
                shared->cv.wait_for(lock, 10s, [&] { return shared->started == tasks; });
            });
            ASSERT_TRUE(started);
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

// Thread starts that fail while `fail_next` is above zero (counting down),
// with EAGAIN as the system gives it when out of threads.
struct FlakyStarter {
    std::shared_ptr<std::atomic<int>> fail_next = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> attempts = std::make_shared<std::atomic<int>>(0);

    tressal::ThreadStarter starter() const {
        return [fail = fail_next, tries = attempts](std::function<void()> body) -> std::error_code {
            ++*tries;
            if (fail->fetch_sub(1) > 0)
                return std::make_error_code(std::errc::resource_unavailable_try_again);
            ++*fail;
            return tressal::start_detached_thread(std::move(body));
        };
    }
};

// Tasks that block until released; all_started() waits for `count` of them
// to run at the same time.
struct Gathering {
    explicit Gathering(int n) : count(n) {}
    int count;
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    bool released = false;

    std::function<void()> task(const std::shared_ptr<Gathering>& self) {
        return [self] {
            std::unique_lock lock(self->mutex);
            ++self->started;
            self->cv.notify_all();
            self->cv.wait_for(lock, 10s, [&] { return self->released; });
        };
    }
    bool all_started() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return started >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
};

// Regression: the idle count stayed raised after a failed start, so the next
// task queued for a worker that did not exist, and the failure left spawn as
// an exception.
TEST(Runtime, FailedThreadStartFailsOnlyThatTaskAndTheRuntimeGoesOn) {
    struct Case {
        const char* name;
        int busy_before;  // blocked workers when the start fails
    };
    const std::vector<Case> cases = {{"first worker", 0}, {"while others are blocked", 3}};
    for (const auto& c : cases) {
        FlakyStarter flaky;
        tressal::Runtime runtime(flaky.starter());
        auto busy = std::make_shared<Gathering>(c.busy_before);
        for (int i = 0; i < c.busy_before; ++i)
            ASSERT_TRUE(runtime.spawn(busy->task(busy))) << c.name;
        ASSERT_TRUE(busy->all_started()) << c.name;

        *flaky.fail_next = 1;
        int attempts_before = *flaky.attempts;
        bool ran = false;
        auto owned = std::make_shared<int>(0);
        std::weak_ptr<int> watch = owned;
        auto result = runtime.spawn([&ran, owned = std::move(owned)] { ran = true; });
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, plat::os_error_text(EAGAIN)) << c.name;
        EXPECT_EQ(*flaky.attempts, attempts_before + 1) << c.name;
        EXPECT_TRUE(watch.expired()) << c.name << ": the task that got no thread is kept";
        EXPECT_FALSE(ran) << c.name;

        // Every later task still gets a worker of its own at once.
        auto later = std::make_shared<Gathering>(4);
        for (int i = 0; i < later->count; ++i)
            ASSERT_TRUE(runtime.spawn(later->task(later))) << c.name;
        EXPECT_TRUE(later->all_started()) << c.name << ": later tasks waited for a worker that never started";
        busy->release();
        later->release();
    }
}

TEST(Runtime, TimerRunsEvenWhenNoWorkerCanBeStarted) {
    // The timer thread itself starts; the worker for the timer's task does not.
    auto attempts = std::make_shared<std::atomic<int>>(0);
    tressal::Runtime runtime([attempts](std::function<void()> body) -> std::error_code {
        if (++*attempts > 1)
            return std::make_error_code(std::errc::resource_unavailable_try_again);
        return tressal::start_detached_thread(std::move(body));
    });
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;
    auto timer = runtime.schedule_after(1ms, [&] {
        std::lock_guard lock(mutex);
        fired = true;
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return fired; }));
    EXPECT_EQ(*attempts, 2);
}

TEST(Runtime, TimerThreadThatCannotStartIsTriedAgainAtTheNextSchedule) {
    FlakyStarter flaky;
    tressal::Runtime runtime(flaky.starter());
    std::mutex mutex;
    std::condition_variable cv;
    int fired = 0;
    auto count = [&] {
        std::lock_guard lock(mutex);
        ++fired;
        cv.notify_all();
    };
    *flaky.fail_next = 1;
    auto first = runtime.schedule_after(1ms, count);
    EXPECT_EQ(*flaky.attempts, 1);
    auto second = runtime.schedule_after(1ms, count);
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return fired == 2; })) << fired << " of 2 timers fired";
}

}  // namespace
