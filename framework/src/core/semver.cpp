// Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH[-PRE.RELEASE][+BUILD.META],
// with no leading "v", no white space and no leading zeros in numbers.
#include <tressal/config.hpp>

#include <limits>

namespace tressal {

namespace {

// Digits are only the ASCII '0' to '9', whatever the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Identifiers allow only ASCII letters, digits and '-'; '+', '_' or white space make the whole
// version invalid.
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Quotes the whole input, then the reason, e.g. invalid semantic version "1.x.3": minor version
// has a character other than a digit: 'x'.
plat::Error version_error(std::string_view text, std::string_view what) {
    std::string message = "invalid semantic version \"";
    message.append(text);
    message += "\": ";
    message.append(what);
    return plat::make_error(std::move(message));
}

// A MAJOR, MINOR or PATCH number.
plat::Result<std::uint64_t> parse_number(std::string_view full, std::string_view part, std::string_view name) {
    if (part.empty())
        return version_error(full, std::string(name) + " version is empty");
    std::uint64_t value = 0;
    for (char c : part) {
        if (!is_digit(c))
            return version_error(full, std::string(name) + " version has a character other than a digit: '" +
                                           std::string(1, c) + "'");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects the digit before multiplying, so the check itself never wraps: with value
        // 1844674407370955161, digit 6 gives (max - 6) / 10 = 1844674407370955160, which is
        // smaller, so it is refused; digit 5 passes and yields exactly the maximum.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return version_error(full, std::string(name) + " version does not fit in 64 bits");
        value = value * 10 + digit;
    }
    // Runs after the digit loop, so "0a" reports the bad character rather than the zero; a lone
    // "0" is allowed, "007" is not.
    if (part.size() > 1 && part.front() == '0')
        return version_error(full, std::string(name) + " version has a leading zero");
    return value;
}

// Pre-release numeric identifiers may not start with zero; build metadata takes any digits.
enum class NumericIdentifiers { NoLeadingZero, AnyDigits };

// Dot-separated identifiers of a pre-release or build-metadata part.
plat::Result<void> check_identifiers(std::string_view full, std::string_view part, std::string_view name,
                                     NumericIdentifiers numeric) {
    if (part.empty())
        return version_error(full, std::string(name) + " is empty");
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = part.find('.', start);
        // Takes the text up to the next dot, or the rest when there is none. A doubled dot
        // ("a..b"), a leading dot or a trailing dot ("a.") yields an empty identifier and an
        // error.
        const std::string_view id = part.substr(start, dot == std::string_view::npos ? part.npos : dot - start);
        if (id.empty())
            return version_error(full, std::string(name) + " has an empty identifier");
        bool all_digits = true;
        for (char c : id) {
            if (!is_identifier_char(c))
                return version_error(full, std::string(name) + " has a character outside [0-9A-Za-z-]: '" +
                                               std::string(1, c) + "'");
            all_digits = all_digits && is_digit(c);
        }
        // "01" fails only as a numeric identifier; "0a" is not all digits and passes.
        if (numeric == NumericIdentifiers::NoLeadingZero && all_digits && id.size() > 1 && id.front() == '0')
            return version_error(full, std::string(name) + " has a numeric identifier with a leading zero");
        if (dot == std::string_view::npos)
            return {};
        start = dot + 1;
    }
}

}  // namespace

plat::Result<SemVer> parse_semantic_version(std::string_view text) {
    if (text.empty())
        return version_error(text, "empty text");

    // Build metadata runs from the first "+" to the end; the pre-release from
    // the first "-" before it. "-" may also appear inside both of them.
    std::string_view rest = text;
    std::string_view build;
    // The first '+' is taken before any '-'. So "1.2.3-rc-1+b-5" gives build "b-5" and pre-release
    // "rc-1". A second '+' stays inside the build metadata, and check_identifiers then refuses it.
    const std::size_t plus = rest.find('+');
    const bool has_build = plus != std::string_view::npos;
    if (has_build) {
        build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
    }
    std::string_view pre;
    const std::size_t dash = rest.find('-');
    const bool has_pre = dash != std::string_view::npos;
    if (has_pre) {
        pre = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
    }

    // dot2 stays npos when there is no first dot, so "1" and "1.2" both fail here. Empty parts
    // such as "1..3" pass this test, and parse_number then reports them as empty.
    const std::size_t dot1 = rest.find('.');
    const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : rest.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos)
        return version_error(text, "expected MAJOR.MINOR.PATCH");
    if (rest.find('.', dot2 + 1) != std::string_view::npos)
        return version_error(text, "more than three version numbers");

    SemVer version;
    auto major = parse_number(text, rest.substr(0, dot1), "major");
    if (!major)
        return std::move(major).error();
    auto minor = parse_number(text, rest.substr(dot1 + 1, dot2 - dot1 - 1), "minor");
    if (!minor)
        return std::move(minor).error();
    auto patch = parse_number(text, rest.substr(dot2 + 1), "patch");
    if (!patch)
        return std::move(patch).error();
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;

    // A trailing "-" or "+" with nothing after it sets the flag with an empty part, which
    // check_identifiers refuses.
    if (has_pre) {
        if (auto ok = check_identifiers(text, pre, "pre-release", NumericIdentifiers::NoLeadingZero); !ok)
            return std::move(ok).error();
        version.pre_release = std::string(pre);
    }
    if (has_build) {
        if (auto ok = check_identifiers(text, build, "build metadata", NumericIdentifiers::AnyDigits); !ok)
            return std::move(ok).error();
        version.build_metadata = std::string(build);
    }
    return version;
}

}  // namespace tressal
