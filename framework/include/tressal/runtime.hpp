// The shared asynchronous runtime: worker threads for long tasks and timers.
// Created once, at first use, behind a once-only guard. Workers never touch
// the toolkit; they post to the main thread through the App.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace tressal {

// A pending timer; cancel() is safe from any thread and after it fired.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    // True when the callback had not started and now never will.
    virtual bool cancel() = 0;
};

class Runtime {
public:
    // The process-wide runtime, created on first call.
    static Runtime& shared();

    // Runs `task` on a worker thread, detached. A new worker is started when
    // none is idle: tasks never wait in a queue behind blocked ones.
    void spawn(std::function<void()> task);

    // Runs `task` on a worker once `delay` has passed, unless cancelled first.
    std::shared_ptr<TimerHandle> schedule_after(std::chrono::milliseconds delay, std::function<void()> task);

    // Runs `task` to completion on the calling thread (block_on_async_runtime).
    template <typename F>
    auto block_on(F&& task) -> decltype(task()) {
        return std::forward<F>(task)();
    }

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    struct Impl;

private:
    Runtime();
    ~Runtime();
    std::unique_ptr<Impl> m_impl;
};

// block_on_async_runtime: makes sure the runtime exists, then runs `task` on
// the calling thread.
template <typename F>
auto block_on_async_runtime(F&& task) -> decltype(task()) {
    return Runtime::shared().block_on(std::forward<F>(task));
}

}  // namespace tressal
