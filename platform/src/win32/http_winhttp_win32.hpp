// Windows-only pieces of the WinHTTP client, open to the Windows unit tests.
// Windows-only header.
#pragma once

#include <windows.h>
#include <winhttp.h>

namespace plat::win32 {

// The call that sets WinHTTP options on a request. Tests replace it to make
// it fail; the previous function is returned.
using WinHttpSetOptionFn = BOOL(WINAPI*)(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length);
WinHttpSetOptionFn replace_winhttp_set_option(WinHttpSetOptionFn fn);

}  // namespace plat::win32
