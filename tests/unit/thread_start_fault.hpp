// Makes the shared runtime fail to start threads, for tests of what a task
// that finds no thread does.
#pragma once

#include <tressal/runtime.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

namespace runtime_test {

// While it lives, every thread start of the shared runtime fails with
// `code`. Each idle worker is first given a task that holds it until then, so
// the next spawn has to start a thread. A worker that becomes idle meanwhile
// (a task of an earlier test ending) can still take one spawn: check failed().
class FailingThreadStarts {
public:
    explicit FailingThreadStarts(std::errc code) : m_state(std::make_shared<State>()) {
        auto& runtime = tressal::Runtime::shared();
        m_previous = runtime.replace_thread_starter(
            [state = m_state, error = std::make_error_code(code)](std::function<void()> body) -> std::error_code {
                if (state->failing) {
                    ++state->failed;
                    return error;
                }
                ++state->started;
                return tressal::start_detached_thread(std::move(body));
            });
        for (int held = 0; m_state->started == 0 && held < 1000; ++held) {
            auto spawned = runtime.spawn([state = m_state] {
                std::unique_lock lock(state->mutex);
                state->release_cv.wait(lock, [&] { return state->released; });
            });
            if (!spawned)
                break;
        }
        m_state->failing = true;
    }

    ~FailingThreadStarts() {
        tressal::Runtime::shared().replace_thread_starter(std::move(m_previous));
        std::lock_guard lock(m_state->mutex);
        m_state->released = true;
        m_state->release_cv.notify_all();
    }

    FailingThreadStarts(const FailingThreadStarts&) = delete;
    FailingThreadStarts& operator=(const FailingThreadStarts&) = delete;

    // Thread starts refused so far.
    int failed() const { return m_state->failed; }

private:
    struct State {
        std::atomic<bool> failing{false};
        std::atomic<int> failed{0};
        std::atomic<int> started{0};
        std::mutex mutex;
        std::condition_variable release_cv;
        bool released = false;
    };
    std::shared_ptr<State> m_state;
    tressal::ThreadStarter m_previous;
};

}  // namespace runtime_test
