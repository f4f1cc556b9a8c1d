// The OS-neutral parts of child processes: how a command and an exit are shown.
#include <plat/process.hpp>

#include "process_common.hpp"

#include <algorithm>

namespace plat {
namespace {

void append_quoted(std::string& out, const std::string& text) {
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                static const char digits[] = "0123456789abcdef";
                out += "\\u{";
                if (c >> 4)
                    out.push_back(digits[c >> 4]);
                out.push_back(digits[c & 0xF]);
                out.push_back('}');
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
}

}  // namespace

std::string ProcessCommand::to_display() const {
    std::string out;
    append_quoted(out, m_program);
    for (const std::string& a : m_args) {
        out.push_back(' ');
        append_quoted(out, a);
    }
    return out;
}

std::uint32_t ExitStatus::exit_code() const {
    // A death by signal maps to 128 plus the signal number, so signal 9 gives 137.
    return kind == Kind::Exited ? static_cast<std::uint32_t>(value) : 128u + static_cast<std::uint32_t>(value);
}

namespace process_detail {

bool holds_nul(const ProcessCommand& command) {
    // find('\0') scans the string's full length, so it finds an embedded NUL even though c_str
    // would stop there.
    auto has = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    return has(command.program()) || std::any_of(command.args().begin(), command.args().end(), has);
}

}  // namespace process_detail

}  // namespace plat
