/*
 * Restores the main window from the app data store at start-up: the saved size, position and the
 * full-screen and maximized flags are read through the given reader, and any malformed entry
 * counts as absent. The saved position is applied only when both coordinates are positive and the
 * config does not ask for centring; otherwise the window is centred. After that, at most one of
 * full screen, maximize or the saved size is applied, in that order.
 */
#include "src/utils/init/main_window.hpp"

#include <cmath>
#include <limits>

namespace fenwo {

namespace {

// Nearest integer, halves away from zero, limited to [lo, hi].
template <typename Int>
Int round_clamped(double value) {
    double rounded = std::round(value);
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
    // Written as !(>=) so that a NaN also maps to the minimum instead of reaching the cast.
    if (!(rounded >= lo))
        return std::numeric_limits<Int>::min();
    // For example, 3e9 as int32_t gives 2147483647, and -5.0 as uint32_t gives 0.
    if (rounded >= hi)
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(rounded);
}

struct Pair {
    double first = 0;
    double second = 0;
};

// An object entry with two numeric members; anything else counts as absent,
// so a damaged file never blocks the start.
std::optional<Pair> read_pair(const StoreReader& read, std::string_view key, const char* a, const char* b) {
    auto value = read(key);
    if (!value || !value->is_object())
        return std::nullopt;
    auto first = value->find(a);
    auto second = value->find(b);
    if (first == value->end() || second == value->end() || !first->is_number() || !second->is_number())
        return std::nullopt;
    return Pair{first->get<double>(), second->get<double>()};
}

bool read_flag(const StoreReader& read, std::string_view key) {
    auto value = read(key);
    return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

plat::Result<void> restore_window_state(tressal::Window& window, const tressal::WindowConfig& config,
                                        const StoreReader& read) {
    Pair size = read_pair(read, "window_size", "width", "height").value_or(Pair{});
    auto position = read_pair(read, "window_position", "x", "y");

    // Coordinates of 0 or less count as unset, which is the same rule on_moved uses when it
    // declines to store them.
    if (position && position->first > 0 && position->second > 0 && !config.center)
        PLAT_TRY(window.set_position(round_clamped<std::int32_t>(position->first),
                                     round_clamped<std::int32_t>(position->second)));
    else
        PLAT_TRY(window.center());

    // Each branch returns, so full screen beats maximized and both skip the stored size; with
    // maximized true and a saved 1280x720, the window is only maximized.
    if (config.fullscreen || read_flag(read, "fullscreen"))
        return window.set_fullscreen(true);
    if (config.maximized || read_flag(read, "maximized"))
        return window.maximize();
    if (size.first > 0 && size.second > 0)
        return window.set_size(round_clamped<std::uint32_t>(size.first), round_clamped<std::uint32_t>(size.second));
    return {};
}

}  // namespace fenwo
