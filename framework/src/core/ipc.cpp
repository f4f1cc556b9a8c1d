/*
 * Builds the JSON replies sent back to a page and reads a call's arguments. String values are
 * quoted and escaped with invalid UTF-8 replaced by U+FFFD, and argument errors name the key, the
 * command and the offending JSON kind. A Responder hands its sink to exactly one reply, and
 * reply_to_call routes through it.
 */
#include <tressal/ipc.hpp>

#include <plat/utf8.hpp>

#include <tressal/runtime.hpp>
#include <tressal/window.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace tressal {

// The reply carries the text as a quoted JSON string, so a message with a quote or newline stays
// one valid JSON value.
CommandReply CommandReply::failure(std::string_view text) { return {false, to_json_value(text)}; }

// Only the first call finds a sink and delivers; later calls, or calls on a responder without a
// sink, return false and send nothing.
bool Responder::respond(std::string_view reply_command, std::uint32_t callback, std::uint32_t error,
                        const CommandReply& reply) {
    Sink sink;
    {
        std::lock_guard lock(m_mutex);
        if (!m_sink)
            return false;
        sink = std::move(m_sink);
        m_sink = nullptr;  // a moved-from std::function is not guaranteed empty
    }
    // Called outside the lock so that a sink may ask answered() or post work
    // that does without deadlocking; the channel is already used up.
    sink(reply_command, callback, error, reply);
    return true;
}

// True once respond() has taken the sink, and also when no sink was ever set.
bool Responder::answered() const {
    std::lock_guard lock(m_mutex);
    return !m_sink;
}

namespace {


void append_json_escaped(std::string& out, char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20) {
        out += "\\u00";
        out += hex[u >> 4];
        out += hex[u & 0xF];
        return;
    }
    out += c;
}

// The float the way the page-facing error texts show it: shortest digits
// that read back to the same value; plain notation with ".0" for whole
// numbers from 1e-5 up to 1e16, exponent notation ("1e300", "1.5e-7")
// outside that range; "-0.0" for negative zero.
std::string format_float(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    std::string out;
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0.0)
        return out + "0.0";

    char buffer[64];
    // Scientific form always gives one leading digit, so the digit string and exponent below fully
    // describe the value.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc())
        return out + "NaN";
    // buffer: d[.ddd]e[+-]XX
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.')
            digits += c;
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars accepts a leading '-' for integers but not '+', so "e+16" must lose its sign
    // first.
    if (!exp_text.empty() && exp_text.front() == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    // value = 0.digits * 10^kk
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;
    // k counts the zeros needed after all digits. For 123.45 the digits are "12345" and exp10 is
    // 2, so kk is 3 and k is -2, and the second branch prints "123.45".
    const int k = kk - length;
    // 1e15 gives kk 16 and prints "1" and fifteen zeros, then ".0"; 1e16 gives kk 17 and falls to
    // exponent form "1e16".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// Names a non-string value the way argument errors show it. Strings and discarded values only get
// "unknown value", since take_string_arg never passes a string here.
std::string describe_unexpected(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::string:
    case Json::value_t::discarded: break;
    }
    return "unknown value";
}


}  // namespace

// With key "path", command "open" and detail "x", the text reads: invalid args `path` for command
// `open`: x.
plat::Error argument_error(std::string_view command, std::string_view key, std::string_view detail) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += detail;
    return plat::Error{std::move(text)};
}

// Fails in three ways: a bytes payload, a payload that is not an object or lacks the key, or a
// value that is not a string. A value of 5 reports it as integer `5`.
plat::Result<std::string> take_string_arg(const CommandCall& call, std::string_view command, std::string_view key) {
    if (std::holds_alternative<Bytes>(call.payload)) {
        std::string detail = "command ";
        detail += command;
        detail += " expected a value for key ";
        detail += key;
        detail += " but the IPC call used a bytes payload";
        return argument_error(command, key, detail);
    }
    const Json& payload = std::get<Json>(call.payload);
    const Json* value = nullptr;
    if (payload.is_object()) {
        // find() compares keys exactly, letter case included.
        auto it = payload.find(std::string(key));
        if (it != payload.end())
            value = &*it;
    }
    if (!value) {
        std::string detail = "command ";
        detail += command;
        detail += " missing required key ";
        detail += key;
        return argument_error(command, key, detail);
    }
    if (!value->is_string())
        return argument_error(command, key, "invalid type: " + describe_unexpected(*value) + ", expected a string");
    return value->get<std::string>();
}

// A call without a webview yields a null handle.
AppHandle take_app_handle_arg(const CommandCall& call) { return call.webview ? call.webview->app() : nullptr; }

std::string to_json_value(std::string_view text) {
    std::string out;
    // The text plus two quotes is the least the result needs; escapes only grow it.
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            append_json_escaped(out, text[i]);
            ++i;
            continue;
        }
        std::size_t bad = 0;
        char32_t cp;
        // A zero length marks an invalid sequence, and `bad` gives how many bytes to skip past it.
        const std::size_t n = plat::decode_utf8(text.substr(i), &cp, &bad);
        if (n == 0) {
            // Not UTF-8: a page can only hold Unicode text, so each broken
            // sequence becomes U+FFFD rather than an unreadable reply.
            out += "\xEF\xBF\xBD";
            i += bad;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    out += '"';
    return out;
}

// Calls without a responder are dropped silently, and so is a second reply to the same responder,
// since respond() then returns false.
void reply_to_call(const CommandCall& call, const CommandReply& reply) {
    if (call.responder)
        call.responder->respond(call.reply_command, call.callback, call.error, reply);
}

// The task runs on the shared runtime; whether it was accepted comes back as the spawn result.
plat::Result<void> spawn_command_task(std::function<void()> task) { return Runtime::shared().spawn(std::move(task)); }

}  // namespace tressal
