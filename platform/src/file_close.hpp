// The call that closes a WritableFile's handle, open to tests that need a
// close to fail the way a full disk or a network share makes it fail late.
#pragma once

#include <cstdint>

namespace plat::file_detail {

// Closes `handle` (a descriptor on POSIX, a HANDLE on Windows); 0 when
// closed, otherwise the system's error code. The handle is gone either way.
using CloseFn = int (*)(std::intptr_t handle);

// The system's own close.
int system_close(std::intptr_t handle);

// Puts `fn` in place of the close; returns the previous one. Any thread.
CloseFn replace_close(CloseFn fn);

}  // namespace plat::file_detail
