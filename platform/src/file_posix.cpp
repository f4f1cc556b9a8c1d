#include <plat/file.hpp>

#include <plat/os.hpp>

#include "file_close.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <utility>

namespace plat {

namespace file_detail {

int system_close(std::intptr_t handle) {
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    return ::close(static_cast<int>(handle)) == 0 ? 0 : errno;
}

namespace {
std::atomic<CloseFn> g_close{&system_close};
}

CloseFn replace_close(CloseFn fn) { return g_close.exchange(fn); }

}  // namespace file_detail

Result<std::string> read_regular_file(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return os_error(EINVAL);
    const auto not_regular = [&] { return make_error("cannot read " + path + ": not a regular file"); };
    // Checked before opening so that a device or pipe is never opened at all.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return os_error(errno);
    if (!S_ISREG(st.st_mode))
        return not_regular();

    // Non-blocking: a pipe swapped in after the check opens and reads at once
    // instead of waiting for a writer. It changes nothing for a regular file.
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return os_error(errno);
    const auto close_fd = [fd] { ::close(fd); };
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        close_fd();
        return os_error(err);
    }
    if (!S_ISREG(st.st_mode)) {
        close_fd();
        return not_regular();
    }

    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            close_fd();
            return os_error(err);
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close_fd();
    return text;
}

Result<WritableFile> WritableFile::create(const std::string& path) {
    // The system cannot take a name with NUL; refuse it rather than open
    // the shorter name before it.
    if (path.find('\0') != std::string::npos)
        return os_error(EINVAL);
    int fd;
    do
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return os_error(errno);
    return WritableFile(fd);
}

Result<void> WritableFile::write_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(static_cast<int>(m_handle), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_error(errno);
        }
        if (n == 0)
            return make_error("failed to write whole buffer");
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
}

Result<void> WritableFile::close() {
    if (m_handle < 0)
        return {};
    if (int err = file_detail::g_close.load()(std::exchange(m_handle, -1)); err != 0)
        return os_error(err);
    return {};
}

}  // namespace plat
