/*
 * Reads this process's arguments from /proc/self/cmdline and its current folder through getcwd.
 * command_line_args collects the whole file in 4096-byte reads and then splits it at NUL bytes.
 * current_dir_utf8 grows its buffer until getcwd fits, and returns nothing for a path that is not
 * absolute or not valid UTF-8. The two functions share no state.
 */
#include <plat/cmdline.hpp>
#include <plat/utf8.hpp>
#include <plat/os.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace plat {

Result<std::vector<std::string>> command_line_args() {
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return os_error(errno);
    std::string raw;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // errno is saved before close, which may change it.
            int err = errno;
            ::close(fd);
            return os_error(err);
        }
        if (n == 0)
            break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Each argument ends with a NUL byte.
    std::vector<std::string> args;
    std::size_t start = 0;
    // For "a\0b\0", "a" is taken from 0 to 1 and "b" from 2 to 3, then start reaches 4 and the
    // loop ends, so a final NUL adds no empty argument. "a\0\0b" still yields an empty middle
    // argument, and empty input yields no arguments.
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos)
            end = raw.size();
        args.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return args;
}

std::optional<std::string> current_dir_utf8() {
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr)
            break;
        if (errno != ERANGE)
            return std::nullopt;
        // Doubles on ERANGE, so a 300-byte path fails at 256 and fits at 512; any other error
        // gives nullopt.
        buffer.resize(buffer.size() * 2);
    }
    // Cuts the string at the terminator getcwd wrote, dropping the unused tail.
    buffer.resize(buffer.find('\0'));
    // Older kernels mark a folder outside our root this way instead of failing.
    if (buffer.empty() || buffer[0] != '/')
        return std::nullopt;
    if (!is_valid_utf8(buffer))
        return std::nullopt;
    return buffer;
}


}  // namespace plat
