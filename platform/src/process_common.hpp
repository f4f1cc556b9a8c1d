// What both OS forms of child processes say and check the same way.
// Internal to the platform layer.
#pragma once

#include <plat/process.hpp>

namespace plat::process_detail {

inline constexpr const char* k_nul_text = "nul byte found in provided data";
inline constexpr const char* k_not_found_text = "program not found";

// True when the program or an argument holds a NUL, which no OS can pass on.
bool holds_nul(const ProcessCommand& command);

}  // namespace plat::process_detail
