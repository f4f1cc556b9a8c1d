// Per-user single-instance objects: a private folder, an exclusive lock in it
// and a local stream endpoint whose peers can be identified. Everything here
// dies with the process: the kernel drops the lock, and a socket file left by
// a killed process is replaced by the next holder of the lock.
#pragma once

#include <plat/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// The effective user id of this process (the owner of what it creates).
std::uint32_t current_user_id();

// An open folder that only the current user can enter. Objects are created
// relative to the open folder, so it cannot be swapped after it was checked.
class InstanceDir {
public:
    InstanceDir() = default;
    InstanceDir(InstanceDir&& other) noexcept;
    InstanceDir& operator=(InstanceDir&& other) noexcept;
    InstanceDir(const InstanceDir&) = delete;
    InstanceDir& operator=(const InstanceDir&) = delete;
    ~InstanceDir();

    // The folder for `identifier`: $XDG_RUNTIME_DIR/<identifier> when
    // XDG_RUNTIME_DIR is an absolute folder owned by the user that nobody else
    // may write to, else /tmp/<identifier>-<uid>. Created with mode 0700 when
    // missing; refused unless it is a real folder (not a link) owned by the
    // user with no access for group or others. Any thread.
    static Result<InstanceDir> open_for(std::string_view identifier);
    // The same checks and creation for an explicit path.
    static Result<InstanceDir> open_path(std::string path);

    const std::string& path() const { return m_path; }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    std::string m_path;
};

// An exclusive, non-blocking advisory lock on a file in an InstanceDir.
// Released by release(), by destruction, or by the kernel when the process
// ends however it ends. Not inherited by child processes.
class InstanceLock {
public:
    InstanceLock() = default;
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    // Takes the lock on `name` (created 0600 when missing). Nothing when
    // another process holds it; an error when the file cannot be opened.
    static Result<std::optional<InstanceLock>> try_acquire(const InstanceDir& dir, std::string_view name);

    bool held() const { return m_fd >= 0; }
    void release();

private:
    int m_fd = -1;
};

// The identity of the process at the other end of a local stream, as the
// kernel recorded it when the connection was made.
struct PeerCredentials {
    std::int32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// One connected local stream. Owned by one thread at a time.
class LocalStream {
public:
    LocalStream() = default;
    LocalStream(LocalStream&& other) noexcept;
    LocalStream& operator=(LocalStream&& other) noexcept;
    LocalStream(const LocalStream&) = delete;
    LocalStream& operator=(const LocalStream&) = delete;
    ~LocalStream();

    // Connects to the endpoint `name` in `dir`; fails when nobody listens
    // there (no socket file, or a stale one).
    static Result<LocalStream> connect(const InstanceDir& dir, std::string_view name);

    // Writes every byte; a closed peer is an error, never a signal.
    Result<void> write_all(std::string_view bytes);
    // Reads what is there, at least one byte; 0 means the peer closed.
    Result<std::size_t> read_some(void* buffer, std::size_t size);
    // Reads exactly `size` bytes; the peer closing first is an error.
    Result<void> read_exact(void* buffer, std::size_t size);
    // Reads fail with a timeout error once `timeout` passes without data.
    Result<void> set_read_timeout(std::chrono::milliseconds timeout);
    Result<PeerCredentials> peer_credentials() const;

    bool is_open() const { return m_fd >= 0; }
    void close();

private:
    friend class LocalListener;
    explicit LocalStream(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// A listening local stream endpoint in an InstanceDir. accept() runs on one
// thread; stop() may be called from any other.
class LocalListener {
public:
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;
    ~LocalListener();

    // Listens on `name` in `dir`. A file of that name is removed first: call
    // only while holding the lock that guards the name.
    static Result<std::unique_ptr<LocalListener>> bind(const InstanceDir& dir, std::string_view name);

    // Waits for the next connection; nothing once stop() has been called.
    Result<std::optional<LocalStream>> accept();
    // Makes the waiting and every later accept() return nothing. Any thread.
    void stop();
    // Stops listening and removes the socket file. Call after the accepting
    // thread has finished.
    void close();

private:
    LocalListener() = default;
    int m_fd = -1;
    int m_wake_fd = -1;
    int m_dir_fd = -1;
    std::string m_name;
    std::uint64_t m_inode = 0;
};

}  // namespace plat
