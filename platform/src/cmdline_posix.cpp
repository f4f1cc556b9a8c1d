#include <plat/cmdline.hpp>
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
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(buffer.find('\0'));
    // Older kernels mark a folder outside our root this way instead of failing.
    if (buffer.empty() || buffer[0] != '/')
        return std::nullopt;
    if (!is_valid_utf8(buffer))
        return std::nullopt;
    return buffer;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t needed = 0;
        unsigned char lower = 0x80, upper = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            needed = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            needed = 2;
            if (byte == 0xE0)
                lower = 0xA0;  // overlong
            if (byte == 0xED)
                upper = 0x9F;  // surrogates
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            needed = 3;
            if (byte == 0xF0)
                lower = 0x90;  // overlong
            if (byte == 0xF4)
                upper = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (n - i - 1 < needed)
            return false;
        for (std::size_t k = 1; k <= needed; ++k) {
            auto next = static_cast<unsigned char>(bytes[i + k]);
            if (next < lower || next > upper)
                return false;
            lower = 0x80;
            upper = 0xBF;
        }
        i += needed + 1;
    }
    return true;
}

}  // namespace plat
