// Helpers for the single-instance tests: a small application whose "main
// loop" is a task queue run by hand, and child-process plumbing with
// deadlines instead of sleeps.
#pragma once

#include "test_support.hpp"

#include <tressal/app.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fenwo_test {

// An application whose main thread is whichever thread calls run_loop().
class QueueApp final : public tressal::App {
public:
    explicit QueueApp(tressal::AppContext context) : App(std::move(context)) {}

    static std::shared_ptr<QueueApp> make(std::string identifier) {
        tressal::AppContext context;
        context.config.identifier = std::move(identifier);
        return std::make_shared<QueueApp>(std::move(context));
    }

    bool post_to_main(std::function<void()> task) override {
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return false;
        m_tasks.push_back(std::move(task));
        m_cv.notify_one();
        return true;
    }

    bool on_main_thread() const override { return std::this_thread::get_id() == m_main; }

    // Runs posted tasks until quit(); tasks still queued then are dropped.
    void run_loop() {
        m_main = std::this_thread::get_id();
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [&] { return m_quit || !m_tasks.empty(); });
                if (m_quit) {
                    m_ended = true;
                    m_tasks.clear();
                    return;
                }
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }

    void quit() {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        m_cv.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    bool m_quit = false;
    bool m_ended = false;
    std::thread::id m_main = std::this_thread::get_id();
};

using Clock = std::chrono::steady_clock;

// Generous: only reached when something is broken.
inline constexpr std::chrono::seconds deadline_span{20};

inline int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Reads one '\n'-terminated line from `fd`, waiting until `deadline`.
// Nothing on timeout or end of stream. `pending` keeps bytes read past it.
inline std::optional<std::string> read_line(int fd, std::string& pending, Clock::time_point deadline) {
    for (;;) {
        if (auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        pollfd pfd{fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, ms_left(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// Waits for `pid` to end, until `deadline`. Its wait status, or nothing
// when it is still running then.
inline std::optional<int> wait_exit(pid_t pid, Clock::time_point deadline) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd pfd{pidfd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&pfd, 1, ms_left(deadline));
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        if (ready == 0)
            return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return std::nullopt;
    return status;
}

// True when `pid` has not ended yet (without reaping it).
inline bool still_running(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

inline bool exited_with(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Runs `body` in a forked child and returns its wait status. The child ends
// with body's return value and never returns into the test.
inline std::optional<int> run_in_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    if (pid < 0)
        return std::nullopt;
    return wait_exit(pid, Clock::now() + deadline_span);
}

}  // namespace fenwo_test
