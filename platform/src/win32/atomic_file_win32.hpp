// Windows-only pieces of the whole-file replacement, open to the Windows unit
// tests. Windows-only header.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

namespace plat::win32 {

// The move that puts the finished temporary file over the target. Tests
// replace it to make it fail; the previous function is returned.
using MoveFileFn = BOOL(WINAPI*)(LPCWSTR from, LPCWSTR to, DWORD flags);
MoveFileFn replace_move_file(MoveFileFn fn);

// A virus scanner, the search indexer or a backup tool that holds the target
// open makes the move fail with a sharing violation, a lock violation or
// access denied for a moment. Those are retried after waits of 25, 50, ...
// 150 ms: at most seven tries and 525 ms of waiting in all.
inline constexpr int k_move_retries = 6;
inline constexpr std::chrono::milliseconds k_move_retry_step{25};

// The FindFirstFileExW pattern that finds the temporaries of `path`: the
// path's own folder part, separator included, then the temporary prefix and
// "*". A path in a drive's root or the root itself keeps a single separator.
std::wstring stale_temporaries_pattern(const std::string& path);

// The token's user (TokenUser) or default owner (TokenOwner) SID, copied
// out; empty when it cannot be read.
std::vector<unsigned char> token_sid(HANDLE token, TOKEN_INFORMATION_CLASS kind);

// Whether a file owned by `owner` is this process's: the token's user, or
// its default owner (an elevated administrator's files belong to the
// Administrators group). `token` needs TOKEN_QUERY.
bool owned_by_token(PSID owner, HANDLE token);

}  // namespace plat::win32
