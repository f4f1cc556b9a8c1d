// The single-instance plugin: one running copy per user. A later launch hands
// its working folder and arguments to the running copy and ends with exit
// code 0 before it opens any window.
#pragma once

#include <tressal/app.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tressal::single_instance {

// Called on the running copy's main thread once for each hand-over, with the
// later launch's arguments and working folder.
using SecondInstanceCallback =
    std::function<void(const tressal::AppHandle&, std::vector<std::string> args, std::string cwd)>;

// The plugin, named "single-instance". Its start-up check runs in
// initialize() on the main thread while the application is built; a later
// copy ends the process there. Its exit step runs in on_exit().
std::unique_ptr<tressal::Plugin> single_instance_plugin(SecondInstanceCallback callback);

// The tag that marks a hand-over; other tags are answered and ignored.
inline constexpr std::uint32_t second_instance_tag = 1542;

// What a later copy sends: the tag and the text, whose last byte is its
// terminating NUL.
struct SecondInstanceMessage {
    std::uint32_t tag = second_instance_tag;
    std::string text;
};

// The working folder (empty when there is none), "|", the arguments joined
// with "|", one NUL byte. Nothing is escaped. Any thread.
SecondInstanceMessage build_second_instance_message(const std::optional<std::string>& cwd,
                                                    const std::vector<std::string>& args);

// A hand-over as the running copy reads it.
struct HandOver {
    std::string cwd;
    std::vector<std::string> args;
    bool operator==(const HandOver&) const = default;
};

// Reads `text` up to its first NUL byte (all of it when there is none),
// decodes it as UTF-8 with U+FFFD for each malformed sequence, and splits it
// at every "|": the first piece is the folder, the rest are the arguments,
// empty ones included. Any thread.
HandOver parse_second_instance_text(std::string_view text);

}  // namespace tressal::single_instance
