// The few OS calls test helpers need, Windows form. The process's own
// (UTF-16) environment is changed as well as the C runtime's copy, since the
// code under test reads the former.
#pragma once

#include "win32/wide.hpp"

#include <windows.h>

#include <cstdlib>
#include <string>

namespace fenwo_test::os {

// Sets `name` to `value` (UTF-8) in this process's environment.
inline void set_env(const char* name, const char* value) {
    // The runtime drops a variable set to "" (from both copies): set the
    // system's copy last.
    ::_putenv_s(name, value);
    ::SetEnvironmentVariableW(plat::win32::to_wide(name).c_str(), plat::win32::to_wide(value).c_str());
}

// Removes `name` from this process's environment.
inline void unset_env(const char* name) {
    ::_putenv_s(name, "");
    ::SetEnvironmentVariableW(plat::win32::to_wide(name).c_str(), nullptr);
}

// `bytes` as upper-case hex digits, as the stand-in powershell's words take them.
inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace fenwo_test::os
