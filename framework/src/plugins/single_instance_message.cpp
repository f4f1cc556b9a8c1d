#include <tressal/single_instance.hpp>

namespace tressal::single_instance {

namespace {

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-8 decoding as the WHATWG Encoding standard states it: each maximal
// malformed subpart becomes one U+FFFD, and the byte that ended it is read
// again as the start of what follows.
std::string decode_utf8_lossy(std::string_view bytes) {
    constexpr char32_t replacement = 0xFFFD;
    std::string out;
    out.reserve(bytes.size());
    char32_t code_point = 0;
    int bytes_needed = 0, bytes_seen = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (bytes_needed == 0) {
            ++i;
            if (byte < 0x80) {
                out += static_cast<char>(byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                bytes_needed = 1;
                code_point = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                if (byte == 0xE0)
                    lower = 0xA0;
                if (byte == 0xED)
                    upper = 0x9F;
                bytes_needed = 2;
                code_point = byte & 0x0F;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                if (byte == 0xF0)
                    lower = 0x90;
                if (byte == 0xF4)
                    upper = 0x8F;
                bytes_needed = 3;
                code_point = byte & 0x07;
            } else {
                append_utf8(out, replacement);
            }
            continue;
        }
        if (byte < lower || byte > upper) {
            // Not consumed: it starts the next sequence.
            code_point = 0;
            bytes_needed = bytes_seen = 0;
            lower = 0x80;
            upper = 0xBF;
            append_utf8(out, replacement);
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        code_point = (code_point << 6) | (byte & 0x3F);
        if (++bytes_seen == bytes_needed) {
            append_utf8(out, code_point);
            code_point = 0;
            bytes_needed = bytes_seen = 0;
        }
    }
    if (bytes_needed != 0)
        append_utf8(out, replacement);
    return out;
}

}  // namespace

SecondInstanceMessage build_second_instance_message(const std::optional<std::string>& cwd,
                                                    const std::vector<std::string>& args) {
    SecondInstanceMessage message;
    if (cwd)
        message.text = *cwd;
    message.text += '|';
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0)
            message.text += '|';
        message.text += args[i];
    }
    message.text += '\0';
    return message;
}

HandOver parse_second_instance_text(std::string_view text) {
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);
    // '|' is ASCII, so splitting after decoding cuts exactly where the bytes had it.
    std::string decoded = decode_utf8_lossy(text);
    HandOver result;
    std::size_t bar = decoded.find('|');
    if (bar == std::string::npos) {
        result.cwd = std::move(decoded);
        return result;
    }
    result.cwd = decoded.substr(0, bar);
    std::size_t start = bar + 1;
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
