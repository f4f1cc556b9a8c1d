// Plain, unbuffered file reading and writing.
#pragma once

#include <plat/result.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace plat {

// The whole content of `path` when it names a regular file (through symbolic
// links). Anything else -- a folder, named pipe, device or socket -- fails at
// once, without being read or waited on. Any thread.
Result<std::string> read_regular_file(const std::string& path);

// Owns one open file; closes it when dropped. Movable; one thread at a time.
class WritableFile {
public:
    WritableFile(WritableFile&& other) noexcept;
    WritableFile& operator=(WritableFile&& other) noexcept;
    ~WritableFile();

    // create_file: opens `path` for writing, creating it when absent and
    // emptying it when present (POSIX: mode 0666 less the umask). Other
    // processes may read, write or delete it meanwhile. The error is
    // os_error_text.
    static Result<WritableFile> create(const std::string& path);

    // write_all_to_file: writes every byte, retrying interrupted writes; a
    // write that takes nothing fails with "failed to write whole buffer".
    Result<void> write_all(std::span<const std::byte> bytes);

    // Closes now. A close can report a write that failed late (a full disk,
    // a network share): that fails like a write, with os_error_text. Closing
    // again does nothing. Dropping closes too, without a report.
    Result<void> close();

private:
    // A descriptor on POSIX, a HANDLE on Windows; -1 is none on both.
    explicit WritableFile(std::intptr_t handle) : m_handle(handle) {}
    std::intptr_t m_handle = -1;
};

}  // namespace plat
