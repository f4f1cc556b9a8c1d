/*
 * POSIX forms of the OS services: error text, the running program's path, the per-user data
 * folder, folder creation, process exit and named threads. A Thread owns a heap State that the new
 * thread reads through thread_entry. join waits for the thread and only then frees that State, so
 * the State outlives the task.
 */
#include <plat/os.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

std::string os_error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Result<std::string> current_exe_path() {
    std::string buffer(256, '\0');
    for (;;) {
        // readlink neither adds a terminator nor reports truncation, so a result that fills the
        // buffer may be cut short. For example, 256 bytes read into a 256-byte buffer doubles it
        // to 512 and reads again.
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return os_error(errno);
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

Result<std::string> data_home_dir() {
    // Only an absolute XDG_DATA_HOME counts. When it is unset or relative, HOME=/home/u gives
    // /home/u/.local/share.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return std::string(xdg);
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/')
        return make_error("cannot determine the data folder: HOME is not set");
    return std::string(home) + "/.local/share";
}

Result<void> create_directories(const std::string& path, unsigned mode) {
    if (path.empty())
        return {};
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading '/', so "/a/b" tries "/a" and then "/a/b", and
        // EEXIST accepts each folder that already exists.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return os_error(errno);
    }
    // The final stat rejects a path whose last part exists but is not a folder, which mkdir's
    // EEXIST let through.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return os_error(errno);
    if (!S_ISDIR(st.st_mode))
        return os_error(ENOTDIR);
    return {};
}

[[noreturn]] void exit_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit runs no atexit handlers and does no stdio cleanup, which is why the streams are
    // flushed above.
    _exit(code);
}

struct Thread::State {
    pthread_t handle{};
    std::function<void()> task;
    std::string name;
    bool joined = false;
};

void Thread::join() {
    if (!m_state)
        return;
    pthread_join(m_state->handle, nullptr);
    delete m_state;
    m_state = nullptr;
}

static void* thread_entry(void* arg) {
    auto* state = static_cast<Thread::State*>(arg);
    // Linux caps thread names at 15 bytes.
    pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
    state->task();
    return nullptr;
}

Result<Thread> spawn_thread_with_stack(std::string_view name, std::size_t stack_size, std::function<void()> task) {
    auto state = std::make_unique<Thread::State>();
    state->task = std::move(task);
    state->name = std::string(name);
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
        return os_error(rc);
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    if (rc == 0)
        rc = pthread_create(&state->handle, &attr, thread_entry, state.get());
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return os_error(rc);
    Thread thread;
    // The Thread takes ownership of the State only after pthread_create succeeds. On any earlier
    // failure the unique_ptr frees it.
    thread.m_state = state.release();
    return thread;
}

}  // namespace plat
