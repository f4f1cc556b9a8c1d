/*
 * Implements per-user single-instance coordination on POSIX. InstanceDir opens or creates a
 * private folder, and InstanceLock takes an exclusive flock on a file inside it. LocalListener and
 * LocalStream then exchange bytes over a Unix stream socket named inside the same folder.
 * LocalListener::bind deletes any existing entry with its name, so it relies on the caller already
 * holding the lock for that name. Every class owns descriptors, closes them on destruction, and
 * leaves a moved-from object holding -1 so its destructor does nothing. Every object name goes
 * through check_name before use.
 */
#include <plat/instance_lock.hpp>
#include <plat/os.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace plat {

namespace {

// Closes only valid descriptors and then resets to -1, so a second call or a call on a moved-from
// object does nothing.
void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Produces messages of the form "<action> <path>: <system error text>".
Error error_with_context(std::string_view what, const std::string& path, int errnum) {
    return make_error(std::string(what) + " " + path + ": " + os_error_text(errnum));
}

// Our own folder, and nobody else may enter it.
Result<void> check_private_dir(const struct stat& st, const std::string& path) {
    if (!S_ISDIR(st.st_mode))
        return make_error("refusing " + path + ": not a folder");
    if (st.st_uid != geteuid())
        return make_error("refusing " + path + ": owned by another user");
    // Any group or other bit fails here: 0750 & 077 is 050, so it is rejected, while 0700 passes.
    if ((st.st_mode & 077) != 0)
        return make_error("refusing " + path + ": others may enter it");
    return {};
}

// A base folder such as XDG_RUNTIME_DIR: ours, and nobody else can rename
// or replace what we create in it.
bool usable_base_dir(const char* path) {
    // Unset or relative values are rejected, so the base never depends on the working directory.
    if (!path || path[0] != '/')
        return false;
    struct stat st {};
    // stat follows links, so the checks apply to the folder the path finally reaches.
    if (::stat(path, &st) != 0)
        return false;
    // Only write bits for group and others (022) are forbidden, so 0755 passes here although
    // check_private_dir would refuse it.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

// Fills `addr` for `name` inside `dir`. Paths too long for a socket address
// go through the folder's descriptor instead.
Result<socklen_t> make_address(const InstanceDir& dir, std::string_view name, sockaddr_un& addr) {
    // Zeroing first means sun_path stays NUL-terminated, since the copied path is always shorter
    // than the field.
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string path = dir.path() + "/" + std::string(name);
    if (path.size() >= sizeof addr.sun_path)
        path = "/proc/self/fd/" + std::to_string(dir.fd()) + "/" + std::string(name);
    if (path.size() >= sizeof addr.sun_path)
        return make_error("socket name too long: " + std::string(name));
    std::memcpy(addr.sun_path, path.data(), path.size());
    // The length counts the fields before sun_path, plus the path and its NUL; a 20-character path
    // gives offsetof(sun_path) + 21.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

Result<void> check_name(std::string_view name) {
    // Only a single, real path component is accepted, so a name can never leave the folder or name
    // the folder itself.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return make_error("invalid object name: " + std::string(name));
    return {};
}

}  // namespace

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(geteuid()); }

// ---- InstanceDir ----

InstanceDir::InstanceDir(InstanceDir&& other) noexcept : m_fd(other.m_fd), m_path(std::move(other.m_path)) {
    // The source is left with -1, so its destructor closes nothing.
    other.m_fd = -1;
}

InstanceDir& InstanceDir::operator=(InstanceDir&& other) noexcept {
    if (this != &other) {
        // This object's current folder is closed before it takes over the other's.
        close_fd(m_fd);
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
    }
    return *this;
}

InstanceDir::~InstanceDir() { close_fd(m_fd); }

Result<InstanceDir> InstanceDir::open_for(std::string_view identifier) {
    PLAT_TRY(check_name(identifier));
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is used only when it passes usable_base_dir. Otherwise the /tmp name carries
    // the effective uid, for example "app-1000", so different users get different folders.
    if (usable_base_dir(runtime))
        return open_path(std::string(runtime) + "/" + std::string(identifier));
    return open_path("/tmp/" + std::string(identifier) + "-" + std::to_string(geteuid()));
}

Result<InstanceDir> InstanceDir::open_path(std::string path) {
    // EEXIST is accepted: an existing entry is opened and checked below instead of being assumed
    // to be ours.
    bool created = ::mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST)
        return error_with_context("cannot create", path, errno);
    // O_NOFOLLOW: a link planted in a shared folder must not redirect us.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return error_with_context("cannot open", path, errno);
    struct stat st {};
    // fstat on the descriptor inspects exactly the folder that was opened, whatever the path names
    // afterwards.
    if (::fstat(fd, &st) != 0) {
        // errno is saved because close may overwrite it.
        int err = errno;
        ::close(fd);
        return error_with_context("cannot inspect", path, err);
    }
    // A strict umask may have taken the owner's own rights from a new folder.
    if (created && (st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) == 0)
        st.st_mode = (st.st_mode & ~07777u) | 0700;
    // A folder that already existed and is foreign or open to others is refused, not repaired.
    if (auto checked = check_private_dir(st, path); !checked) {
        ::close(fd);
        return std::move(checked).error();
    }
    InstanceDir dir;
    dir.m_fd = fd;
    dir.m_path = std::move(path);
    return dir;
}

// ---- InstanceLock ----

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        // This object's lock is dropped before it takes the other's descriptor.
        release();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
    // Unlock before closing: should a stray copy of the descriptor exist
    // somewhere, closing ours alone would not drop the lock.
    if (m_fd >= 0)
        ::flock(m_fd, LOCK_UN);
    close_fd(m_fd);
}

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const InstanceDir& dir, std::string_view name) {
    PLAT_TRY(check_name(name));
    std::string file(name);
    // O_CREAT lets the first caller create the lock file. release() only unlocks and closes, so
    // the file stays in place between runs.
    int fd = ::openat(dir.fd(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return error_with_context("cannot open lock", dir.path() + "/" + file, errno);
    for (;;) {
        // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        int err = errno;
        if (err == EINTR)
            continue;
        ::close(fd);
        // Another holder gives an empty optional rather than an error, so callers can tell
        // "already running" from a failure.
        if (err == EWOULDBLOCK)
            return std::optional<InstanceLock>{};
        return error_with_context("cannot lock", dir.path() + "/" + file, err);
    }
    InstanceLock lock;
    lock.m_fd = fd;
    return std::optional<InstanceLock>(std::move(lock));
}

// ---- LocalStream ----

LocalStream::LocalStream(LocalStream&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

LocalStream::~LocalStream() { close(); }

void LocalStream::close() { close_fd(m_fd); }

Result<LocalStream> LocalStream::connect(const InstanceDir& dir, std::string_view name) {
    PLAT_TRY(check_name(name));
    sockaddr_un addr{};
    // The address is built before the socket exists, so a name that is too long fails without
    // opening anything.
    socklen_t length = PLAT_TRY(make_address(dir, name, addr));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return os_error(errno);
    // Wrapping the descriptor at once lets every later return close it through the destructor.
    LocalStream stream(fd);
    // A blocking connect waits while the listener's backlog is full.
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
        if (errno != EINTR)
            return error_with_context("cannot connect to", dir.path() + "/" + std::string(name), errno);
    }
    return stream;
}

Result<void> LocalStream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would
        // end the process.
        ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_error(errno);
        }
        // Partial sends are normal; the loop resends the rest until every byte has been accepted.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> LocalStream::read_some(void* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(m_fd, buffer, size, 0);
        // Zero means the peer closed its side; it is returned as a count, and read_exact turns it
        // into an error.
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        // Once set_read_timeout has set SO_RCVTIMEO, an expired wait surfaces as
        // EAGAIN/EWOULDBLOCK.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return make_error("timed out waiting for the peer");
        return os_error(errno);
    }
}

Result<void> LocalStream::read_exact(void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        std::size_t n = PLAT_TRY(read_some(out, size));
        if (n == 0)
            return make_error("the peer closed the connection");
        out += n;
        size -= n;
    }
    return {};
}

Result<void> LocalStream::set_read_timeout(std::chrono::milliseconds timeout) {
    timeval tv{};
    // 2500 ms splits into tv_sec 2 and tv_usec 500000; 0 ms leaves both zero, which for
    // SO_RCVTIMEO means no timeout.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return os_error(errno);
    return {};
}

Result<PeerCredentials> LocalStream::peer_credentials() const {
    ucred cred{};
    socklen_t length = sizeof cred;
    // SO_PEERCRED gives the pid, uid and gid the kernel recorded for the connecting process.
    if (::getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return os_error(errno);
    return PeerCredentials{static_cast<std::int32_t>(cred.pid), static_cast<std::uint32_t>(cred.uid),
                           static_cast<std::uint32_t>(cred.gid)};
}

// ---- LocalListener ----

LocalListener::~LocalListener() { close(); }

Result<std::unique_ptr<LocalListener>> LocalListener::bind(const InstanceDir& dir, std::string_view name) {
    PLAT_TRY(check_name(name));
    sockaddr_un addr{};
    socklen_t length = PLAT_TRY(make_address(dir, name, addr));
    // Because the destructor calls close(), each early return below releases whatever has been
    // opened so far.
    std::unique_ptr<LocalListener> listener(new LocalListener());
    listener->m_name = std::string(name);
    // A private duplicate of the folder descriptor lets close() find and remove the socket after
    // the InstanceDir is gone.
    listener->m_dir_fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
    if (listener->m_dir_fd < 0)
        return os_error(errno);
    // A file left by a copy that died; the caller's lock says nobody else owns the name.
    if (::unlinkat(listener->m_dir_fd, listener->m_name.c_str(), 0) != 0 && errno != ENOENT)
        return error_with_context("cannot replace", dir.path() + "/" + listener->m_name, errno);
    listener->m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener->m_fd < 0)
        return os_error(errno);
    if (::bind(listener->m_fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0)
        return error_with_context("cannot bind", dir.path() + "/" + listener->m_name, errno);
    struct stat st {};
    if (::fstatat(listener->m_dir_fd, listener->m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // The socket file's inode is remembered so close() can tell it apart from a socket bound
        // later under the same name.
        listener->m_inode = st.st_ino;
        ::fchmodat(listener->m_dir_fd, listener->m_name.c_str(), 0600, 0);
    }
    if (::listen(listener->m_fd, SOMAXCONN) != 0)
        return os_error(errno);
    // accept() polls this eventfd alongside the socket, so stop() can end a wait in accept().
    listener->m_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listener->m_wake_fd < 0)
        return os_error(errno);
    return listener;
}

Result<std::optional<LocalStream>> LocalListener::accept() {
    for (;;) {
        // The wake descriptor is listed first, so a stop is honoured even when connections are
        // pending.
        pollfd fds[2] = {{m_wake_fd, POLLIN, 0}, {m_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return os_error(errno);
        }
        // The wake counter is never drained: once stopped, stays stopped.
        if (fds[0].revents != 0)
            return std::optional<LocalStream>{};
        if (fds[1].revents == 0)
            continue;
        // The peer address is not needed; SOCK_CLOEXEC keeps the connection out of child
        // processes.
        int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return std::optional<LocalStream>(LocalStream(fd));
        // ECONNABORTED means a client left before being taken, and EAGAIN follows readiness that
        // vanished; both go back to waiting.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
            continue;
        return os_error(errno);
    }
}

void LocalListener::stop() {
    // After close() the descriptor is -1, so stop() does nothing.
    if (m_wake_fd < 0)
        return;
    std::uint64_t one = 1;
    // Only fails when the counter would overflow, which still wakes.
    [[maybe_unused]] ssize_t written = ::write(m_wake_fd, &one, sizeof one);
}

void LocalListener::close() {
    // Writes the wake counter first, so a poll in accept() sees it.
    stop();
    close_fd(m_fd);
    if (m_dir_fd >= 0 && m_inode != 0) {
        // Remove only our own socket, never one bound after us.
        struct stat st {};
        if (::fstatat(m_dir_fd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == m_inode)
            ::unlinkat(m_dir_fd, m_name.c_str(), 0);
    }
    // Clearing the inode makes a later close() skip the unlink.
    m_inode = 0;
    close_fd(m_dir_fd);
    close_fd(m_wake_fd);
}

}  // namespace plat
