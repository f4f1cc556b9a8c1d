// The few OS calls test helpers need, POSIX form.
#pragma once

#include <cstdlib>

namespace fenwo_test::os {

// Sets `name` to `value` in this process's environment.
inline void set_env(const char* name, const char* value) { ::setenv(name, value, 1); }

// Removes `name` from this process's environment.
inline void unset_env(const char* name) { ::unsetenv(name); }

}  // namespace fenwo_test::os
