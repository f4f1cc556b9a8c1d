// Makes the shared runtime fail to start threads, for tests of what a task
// that finds no thread does.
#pragma once

#include <tressal/runtime.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

namespace runtime_test {

// While it lives, every thread start of the shared runtime fails with
// `code`, and every live worker is held by a task of its own until then, so
// no worker can take a spawn: the next spawn has to start a thread, and fails.
class FailingThreadStarts {
public:
    explicit FailingThreadStarts(std::errc code) : m_state(std::make_shared<State>()) {
        auto& runtime = tressal::Runtime::shared();
        m_previous = runtime.replace_thread_starter(
            [state = m_state, error = std::make_error_code(code)](std::function<void()>) -> std::error_code {
                ++state->failed;
                return error;
            });
        // No worker can start now, so the count can only fall. A worker still
        // finishing someone else's task takes a hold once it is idle again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::size_t live = runtime.worker_count();
            {
                std::lock_guard lock(m_state->mutex);
                if (m_state->holding >= live)
                    break;
            }
            auto spawned = runtime.spawn([state = m_state] {
                std::unique_lock lock(state->mutex);
                ++state->holding;
                state->held_cv.notify_all();
                state->release_cv.wait(lock, [&] { return state->released; });
            });
            std::unique_lock lock(m_state->mutex);
            if (spawned) {
                ++m_state->asked;
                m_state->held_cv.wait_until(lock, deadline, [&] { return m_state->holding >= m_state->asked; });
            } else {
                // Every live worker is busy elsewhere: wait for one to come back.
                m_state->held_cv.wait_for(lock, std::chrono::milliseconds(1));
            }
        }
        m_state->failed = 0;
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
        std::atomic<int> failed{0};
        std::mutex mutex;
        std::condition_variable held_cv;
        std::condition_variable release_cv;
        std::size_t holding = 0;  // hold tasks running, under mutex
        std::size_t asked = 0;    // hold tasks handed to idle workers
        bool released = false;
    };
    std::shared_ptr<State> m_state;
    tressal::ThreadStarter m_previous;
};

}  // namespace runtime_test
