#include <plat/atomic_file.hpp>
#include <plat/os.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace plat {

namespace {

Error failed(const char* what, const std::string& path, int errnum) {
    return make_error(std::string("cannot ") + what + " " + path + ": " + os_error_text(errnum));
}

Result<void> write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failed("write", path, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

Result<void> write_file_atomically(const std::string& path, std::string_view data) {
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (slash != std::string::npos && slash != 0) {
        if (auto made = create_directories(folder, 0700); !made)
            return make_error("cannot create folder " + folder + ": " + made.error().message);
    }

    // Hidden and unique, so concurrent writers and readers never see it as the file.
    std::string temp = folder + "/." + base + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return failed("create", temp, errno);

    auto result = write_all(fd, data, temp);
    if (result && ::fsync(fd) != 0)
        result = failed("flush", temp, errno);
    if (::close(fd) != 0 && result)
        result = failed("close", temp, errno);
    if (result && ::rename(temp.c_str(), path.c_str()) != 0)
        result = failed("replace", path, errno);
    if (!result) {
        ::unlink(temp.c_str());
        return result;
    }

    // Make the rename itself durable; a failure here leaves a complete file either way.
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

}  // namespace plat
