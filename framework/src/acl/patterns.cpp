// Label globs and remote URL patterns.
#include <tressal/acl/acl.hpp>

namespace tressal::acl {

// Provides a plain form of both pattern kinds, and parsing never fails. Each parse keeps the text
// with empty compiled state. A label pattern matches only the identical label, byte for byte, and
// a remote URL pattern matches no URL.
struct LabelPattern::Compiled {};
struct RemoteUrlPattern::Compiled {};

plat::Result<LabelPattern> LabelPattern::parse(std::string_view text) {
    LabelPattern pattern;
    pattern.m_text = std::string(text);
    pattern.m_compiled = std::make_shared<const Compiled>();
    return pattern;
}

bool LabelPattern::matches(std::string_view label) const { return label == m_text; }

plat::Result<RemoteUrlPattern> RemoteUrlPattern::parse(std::string_view text) {
    RemoteUrlPattern pattern;
    pattern.m_text = std::string(text);
    pattern.m_compiled = std::make_shared<const Compiled>();
    return pattern;
}

bool RemoteUrlPattern::matches(std::string_view) const { return false; }

}  // namespace tressal::acl
