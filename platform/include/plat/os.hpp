// Small OS facts shared by every layer.
#pragma once

#include <plat/result.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace plat {

// The system's message for `errnum` (an errno value on POSIX, a GetLastError
// code on Windows, in the system's language), then " (os error N)". Codes the
// system has no message for get the program's own text. Any thread.
std::string os_error_text(int errnum);

// The same text as an Error.
inline Error os_error(int errnum) { return Error{os_error_text(errnum)}; }

// Full path of the running executable as the system reports it: raw bytes on
// POSIX; UTF-8 on Windows, of any length, with each lone surrogate kept as its
// own three-byte sequence (generalized UTF-8). Any thread.
Result<std::string> current_exe_path();

// The folder under which applications keep the user's data: on Linux
// $XDG_DATA_HOME when absolute, else $HOME/.local/share; on Windows the
// roaming application-data known folder. Any thread.
Result<std::string> data_home_dir();

// Creates `path` and missing parents with the given mode (POSIX; Windows
// folders inherit their access rules from their parent). Success when it is
// already a folder.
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

// Starts `task` on a new thread named `name` with a stack of exactly
// `stack_size` bytes (on Windows, that much reserved). The name is cut to 15
// bytes on Linux.
Result<Thread> spawn_thread_with_stack(std::string_view name, std::size_t stack_size, std::function<void()> task);

// Flushes the standard streams, then ends the process at once with `code`:
// no destructors, no exit handlers, other threads stopped where they are.
[[noreturn]] void exit_process(int code);

}  // namespace plat
