#include <plat/atomic_file.hpp>
#include <plat/os.hpp>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

// mkostemp's placeholder, replaced by letters and digits.
constexpr std::string_view kUniquePart = "XXXXXX";

struct Place {
    std::string folder;
    std::string base;
};

Place place_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// Hidden, so that nothing takes it for the file itself.
std::string temporary_prefix(const std::string& base) { return "." + base + "."; }

bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_temporary_name(std::string_view name, const std::string& prefix) {
    if (name.size() != prefix.size() + kUniquePart.size() || !name.starts_with(prefix))
        return false;
    for (char c : name.substr(prefix.size()))
        if (!is_letter_or_digit(c))
            return false;
    return true;
}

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
    const auto [folder, base] = place_of(path);
    if (folder != "." && folder != "/") {
        if (auto made = create_directories(folder, 0700); !made)
            return make_error("cannot create folder " + folder + ": " + made.error().message);
    }

    // Unique, so that two writers never share one; a writer killed before the
    // rename leaves it behind for remove_stale_temporaries.
    std::string temp = folder + "/" + temporary_prefix(base) + std::string(kUniquePart);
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

void remove_stale_temporaries(const std::string& path) {
    const auto [folder, base] = place_of(path);
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return;  // no folder yet: nothing was ever written there
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    const std::string prefix = temporary_prefix(base);
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_temporary_name(entry->d_name, prefix))
            continue;
        // mkostemp only ever makes plain files of ours: a link, folder or
        // someone else's file of that name is not a leftover of ours.
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) && st.st_uid == me)
            ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(dir);  // closes dir_fd too
}

}  // namespace plat
