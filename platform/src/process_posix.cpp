// Child processes on POSIX: posix_spawn with close-on-exec pipes, both pipes
// drained with poll() while the child runs.
#include <plat/os.hpp>
#include <plat/process.hpp>

#include "process_common.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utility>
#include <unistd.h>

extern char** environ;

namespace plat {
namespace {

using process_detail::holds_nul;
using process_detail::k_not_found_text;
using process_detail::k_nul_text;

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string path_variable() {
    if (const char* path = std::getenv("PATH"))
        return path;
    // No PATH at all: the system's default search path, as execvp would use.
    std::size_t size = confstr(_CS_PATH, nullptr, 0);
    std::string fallback(size, '\0');
    if (size)
        confstr(_CS_PATH, fallback.data(), size);
    fallback.resize(std::strlen(fallback.c_str()));
    return fallback;
}

// Owns a file descriptor; closes it once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

struct Pipe {
    Fd read_end;
    Fd write_end;
};

// Moves a descriptor above the standard three so that a dup2 onto 1 or 2 in
// the child always happens (and clears close-on-exec) even if this process
// started with a standard stream closed.
Result<Fd> above_standard_fds(int fd) {
    if (fd > 2)
        return Fd(fd);
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    close(fd);
    if (moved < 0)
        return os_error(saved);
    return Fd(moved);
}

Result<Pipe> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return os_error(errno);
    Fd read_end(fds[0]);
    auto write_end = above_standard_fds(fds[1]);
    if (!write_end) {
        return std::move(write_end).error();
    }
    // Fewer wake-ups for large outputs; the default size is fine if refused.
    fcntl(read_end.get(), F_SETPIPE_SZ, 1 << 20);
    return Pipe{std::move(read_end), std::move(write_end).value()};
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&m_actions);
        posix_spawnattr_init(&m_attr);
        // A clean signal state in the child: nothing blocked, and SIGPIPE back
        // to its default even if this process ignores it.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&m_attr, &none);
        posix_spawnattr_setsigdefault(&m_attr, &defaults);
        posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&m_actions);
        posix_spawnattr_destroy(&m_attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int dup_to(int fd, int target) { return posix_spawn_file_actions_adddup2(&m_actions, fd, target); }
    int open_null(int target, int flags) {
        return posix_spawn_file_actions_addopen(&m_actions, target, "/dev/null", flags, 0);
    }

    // Starts the program; on failure no child is left (the C library reaps a
    // child whose exec failed).
    Result<pid_t> spawn(const std::string& path, const ProcessCommand& command) {
        std::vector<char*> argv;
        argv.reserve(command.args().size() + 2);
        argv.push_back(const_cast<char*>(command.program().c_str()));
        for (const std::string& a : command.args())
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, path.c_str(), &m_actions, &m_attr, argv.data(), environ);
        if (rc != 0)
            return os_error(rc);
        return pid;
    }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attr;
};

ExitStatus status_from_wait(int raw) {
    ExitStatus status;
    if (WIFSIGNALED(raw)) {
        status.kind = ExitStatus::Kind::Signaled;
        status.value = WTERMSIG(raw);
        status.core_dumped = WCOREDUMP(raw);
    } else {
        status.kind = ExitStatus::Kind::Exited;
        status.value = WEXITSTATUS(raw);
    }
    return status;
}

Result<ExitStatus> wait_for(pid_t pid) {
    int raw = 0;
    for (;;) {
        if (waitpid(pid, &raw, 0) == pid)
            return status_from_wait(raw);
        if (errno != EINTR)
            return os_error(errno);
    }
}

Result<std::string> resolve(const ProcessCommand& command) {
    if (holds_nul(command))
        return make_error(k_nul_text);
    return find_program(command.program(), command.search());
}

// Reads both pipes until both report end of file.
Result<void> drain(Fd& out, Fd& err, std::vector<std::uint8_t>& out_bytes, std::vector<std::uint8_t>& err_bytes) {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[1 << 18]);
    struct Stream {
        Fd* fd;
        std::vector<std::uint8_t>* sink;
    } streams[2] = {{&out, &out_bytes}, {&err, &err_bytes}};
    while (out.get() >= 0 || err.get() >= 0) {
        pollfd fds[2];
        nfds_t count = 0;
        Stream* order[2];
        for (Stream& s : streams) {
            if (s.fd->get() < 0)
                continue;
            fds[count] = {s.fd->get(), POLLIN, 0};
            order[count++] = &s;
        }
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            return os_error(errno);
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (!fds[i].revents)
                continue;
            ssize_t n = read(fds[i].fd, buffer.get(), 1 << 18);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return os_error(errno);
            }
            if (n == 0)
                order[i]->fd->reset();
            else
                order[i]->sink->insert(order[i]->sink->end(), buffer.get(), buffer.get() + n);
        }
    }
    return {};
}

}  // namespace

std::string ExitStatus::to_text() const {
    if (kind == Kind::Exited)
        return "exit status: " + std::to_string(value);
    std::string text = "signal: " + std::to_string(value);
    if (const char* abbrev = sigabbrev_np(value))
        text += std::string(" (SIG") + abbrev + ")";
    if (core_dumped)
        text += " (core dumped)";
    return text;
}

Result<std::string> find_program(std::string_view name, ProgramSearch search) {
    if (name.empty() || name.find('\0') != std::string_view::npos)
        return make_error(k_not_found_text);
    if (name.find('/') != std::string_view::npos)
        return std::string(name);
    if (search == ProgramSearch::ExeDirThenPath) {
        if (auto exe = current_exe_path()) {
            const std::string& path = exe.value();
            std::string candidate = path.substr(0, path.rfind('/') + 1) + std::string(name);
            if (is_executable_file(candidate))
                return candidate;
        }
    }
    const std::string dirs = path_variable();
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        // Empty entries would mean the current folder; they are skipped so that
        // a stray file in the working folder is never run by accident.
        if (end > start) {
            std::string candidate = dirs.substr(start, end - start);
            if (candidate.back() != '/')
                candidate.push_back('/');
            candidate.append(name);
            if (is_executable_file(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return make_error(k_not_found_text);
}

Result<ProcessOutput> run_process_capture(const ProcessCommand& command) {
    const std::string path = PLAT_TRY(resolve(command));
    Pipe out = PLAT_TRY(make_pipe());
    Pipe err = PLAT_TRY(make_pipe());

    pid_t pid;
    {
        SpawnSetup setup;
        if (int rc = setup.dup_to(out.write_end.get(), STDOUT_FILENO); rc != 0)
            return os_error(rc);
        if (int rc = setup.dup_to(err.write_end.get(), STDERR_FILENO); rc != 0)
            return os_error(rc);
        pid = PLAT_TRY(setup.spawn(path, command));
    }
    // Only the child (and whatever it starts) may hold the write ends now, so
    // end of file means every writer is gone.
    out.write_end.reset();
    err.write_end.reset();

    ProcessOutput output;
    Result<void> drained = drain(out.read_end, err.read_end, output.stdout_bytes, output.stderr_bytes);
    if (!drained) {
        // Close our ends so a writer gets EPIPE rather than blocking, then reap.
        out.read_end.reset();
        err.read_end.reset();
        (void)wait_for(pid);
        return std::move(drained).error();
    }
    output.status = PLAT_TRY(wait_for(pid));
    return output;
}

Result<ExitStatus> run_process_silent(const ProcessCommand& command) {
    const std::string path = PLAT_TRY(resolve(command));
    SpawnSetup setup;
    for (auto [fd, flags] : {std::pair{STDIN_FILENO, O_RDONLY}, {STDOUT_FILENO, O_WRONLY}, {STDERR_FILENO, O_WRONLY}}) {
        if (int rc = setup.open_null(fd, flags); rc != 0)
            return os_error(rc);
    }
    pid_t pid = PLAT_TRY(setup.spawn(path, command));
    return wait_for(pid);
}

Result<void> open_with_default_handler(std::string_view target) {
    ProcessCommand launcher("xdg-open", ProgramSearch::PathOnly);
    launcher.arg(std::string(target));
    ExitStatus status = PLAT_TRY(run_process_silent(launcher));
    if (!status.success())
        return make_error("Launcher " + launcher.to_display() + " failed with " + status.to_text());
    return {};
}

ProcessCommand powershell_command(std::string_view text) {
    ProcessCommand command("pwsh", ProgramSearch::ExeDirThenPath);
    command.arg("-Command").arg(std::string(text));
    return command;
}

Encoding console_output_encoding() { return Encoding::Utf8; }

}  // namespace plat
