// The shared asynchronous runtime: worker threads for long tasks and timers.
// Created once, at first use, behind a once-only guard. Workers never touch
// the toolkit; they post to the main thread through the App.
#pragma once

#include <plat/result.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

namespace tressal {

// A pending timer; cancel() is safe from any thread and after it fired.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    // True when the callback had not started and now never will.
    virtual bool cancel() = 0;
};

// Starts `body` on a new detached thread. On failure it returns the system's
// error code and `body` is destroyed without running.
using ThreadStarter = std::function<std::error_code(std::function<void()> body)>;

// The starter the runtime uses unless given another: std::thread, detached.
std::error_code start_detached_thread(std::function<void()> body);

class Runtime {
public:
    // The process-wide runtime, created on first call and never destroyed.
    static Runtime& shared();

    // A runtime of its own (tests), starting its threads with `starter`.
    // Workers still running when it is destroyed finish on their own.
    explicit Runtime(ThreadStarter starter = start_detached_thread);
    ~Runtime();

    // Runs `task` on a worker thread, detached. A new worker is started when
    // none is idle: tasks never wait in a queue behind blocked ones. When the
    // worker cannot be started, fails with the system's text and destroys
    // `task` unrun; the runtime stays as it was. Any thread.
    plat::Result<void> spawn(std::function<void()> task);

    // Live worker threads, busy or idle. Any thread; tests use it to account
    // for every worker.
    std::size_t worker_count() const;

    // Runs `task` on a worker once `delay` has passed, unless cancelled first.
    std::shared_ptr<TimerHandle> schedule_after(std::chrono::milliseconds delay, std::function<void()> task);

    // Runs `task` to completion on the calling thread (block_on_async_runtime).
    template <typename F>
    auto block_on(F&& task) -> decltype(task()) {
        return std::forward<F>(task)();
    }

    // Replaces how the runtime starts its threads and returns the previous
    // starter; tests make thread starts fail with it. Any thread.
    ThreadStarter replace_thread_starter(ThreadStarter starter);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    struct Impl;

private:
    // Shared with the runtime's threads, which may outlive a test's runtime.
    std::shared_ptr<Impl> m_impl;
};

// block_on_async_runtime: makes sure the runtime exists, then runs `task` on
// the calling thread.
template <typename F>
auto block_on_async_runtime(F&& task) -> decltype(task()) {
    return Runtime::shared().block_on(std::forward<F>(task));
}

}  // namespace tressal
