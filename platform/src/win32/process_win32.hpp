// Windows-only pieces of child processes and the default handler, open to
// the Windows unit tests. Windows-only header.
#pragma once

#include <plat/process.hpp>

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <string_view>

namespace plat::win32 {

// Appends `arg` as one argument by the usual Windows convention: in double
// quotes when empty or holding a space or a tab; each double quote preceded
// by a backslash, with the backslashes right before it doubled; inside quotes
// the backslashes at the end doubled; everything else as it is.
void append_quoted_arg(std::wstring& line, std::wstring_view arg);

// The command line handed to the system: the program name as given in double
// quotes, then each argument by append_quoted_arg, separated by spaces.
std::wstring command_line_of(const ProcessCommand& command);

// The call that hands a target to the shell's default handler. Tests replace
// it so that nothing real opens; the previous function is returned.
using ShellExecuteFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);
ShellExecuteFn replace_shell_execute(ShellExecuteFn fn);

// The read of a child's output pipe and the cancel of a reader thread's read.
// Tests replace them to fail a read or to hold a reader just before its read;
// the previous function is returned.
using ReadFileFn = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
ReadFileFn replace_pipe_read(ReadFileFn fn);
using CancelIoFn = BOOL(WINAPI*)(HANDLE);
CancelIoFn replace_cancel_io(CancelIoFn fn);

}  // namespace plat::win32
