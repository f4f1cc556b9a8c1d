// Small OS facts shared by every layer.
#pragma once

#include <plat/result.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace plat {

// The system's message for `errnum`, then " (os error N)".
std::string os_error_text(int errnum);

// The same text as an Error.
inline Error os_error(int errnum) { return Error{os_error_text(errnum)}; }

// Full path of the running executable as the system reports it (raw bytes).
Result<std::string> current_exe_path();

// The user's data home: $XDG_DATA_HOME when absolute, else $HOME/.local/share.
Result<std::string> data_home_dir();

// Creates `path` and missing parents with the given mode.
Result<void> create_directories(const std::string& path, unsigned mode = 0700);

// A running thread started by spawn_thread_with_stack; join() waits for it.
class Thread {
public:
    Thread() = default;
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    ~Thread();
    void join();
    struct State;

private:
    friend Result<Thread> spawn_thread_with_stack(std::string_view, std::size_t, std::function<void()>);
    State* m_state = nullptr;
};

// Starts `task` on a new thread named `name` with a stack of exactly `stack_size` bytes.
Result<Thread> spawn_thread_with_stack(std::string_view name, std::size_t stack_size, std::function<void()> task);

}  // namespace plat
