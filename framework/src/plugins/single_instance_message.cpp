/*
 * Packs a second launch's working directory and arguments into one '|'-joined, NUL-ended text, and
 * unpacks it again on the receiving side. The builder always writes the bar after the directory,
 * so the parser's first field is the directory and each later field is one argument.
 */
#include <tressal/single_instance.hpp>

#include <plat/decode.hpp>

namespace tressal::single_instance {

SecondInstanceMessage build_second_instance_message(const std::optional<std::string>& cwd,
                                                    const std::vector<std::string>& args) {
    SecondInstanceMessage message;
    if (cwd)
        message.text = *cwd;
    // Without a directory the text starts with '|', which parses back as an empty directory.
    message.text += '|';
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0)
            message.text += '|';
        message.text += args[i];
    }
    // The parser cuts at the first NUL, so this terminator never reaches the fields.
    message.text += '\0';
    return message;
}

HandOver parse_second_instance_text(std::string_view text) {
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);
    // '|' is ASCII, so splitting after decoding cuts exactly where the bytes had it.
    std::string decoded = plat::decode_bytes(
        plat::Encoding::Utf8, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    HandOver result;
    std::size_t bar = decoded.find('|');
    // A text with no bar yields only a directory and no arguments.
    if (bar == std::string::npos) {
        result.cwd = std::move(decoded);
        return result;
    }
    result.cwd = decoded.substr(0, bar);
    std::size_t start = bar + 1;
    // Example: "C:\w|a|b" gives directory "C:\w" and arguments "a", "b"; "C:\w|" gives one empty
    // argument.
    for (;;) {
        std::size_t next = decoded.find('|', start);
        if (next == std::string::npos) {
            result.args.push_back(decoded.substr(start));
            break;
        }
        result.args.push_back(decoded.substr(start, next - start));
        start = next + 1;
    }
    return result;
}

}  // namespace tressal::single_instance
