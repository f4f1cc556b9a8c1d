/*
 * Decides what happens to each page call in two stages. check_head compares the per-run key,
 * classifies the caller's origin as local or not, and asks the app's authority for grants.
 * deliver_page_call then drops, rejects or routes the call: "plugin:name|…" commands go to the
 * plugin with that name, and all others go to the program's handler. Every path except a wrong key
 * ends in an answer. The helpers recognise the local origin, including blob URLs and local
 * addresses without a path, and put the guard script in front of scripts.
 */
#include "core/gate.hpp"

#include "acl/url.hpp"

#include <cstdio>
#include <random>

namespace tressal {

namespace scripts {
extern const std::string_view NOT_LOCAL_GUARD_JS;
}  // namespace scripts

namespace {

struct OriginParts {
    std::string_view scheme;
    std::string_view host;
};

std::optional<OriginParts> split_origin(std::string_view origin) {
    auto sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0)
        return std::nullopt;
    std::string_view rest = origin.substr(sep + 3);
    // The authority ends at the first "/", "?" or "#".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string_view::npos)
        return std::nullopt;
    std::string_view host = rest;
    // A bracketed literal contains colons, so it is cut at its closing bracket rather than at the
    // first colon.
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return OriginParts{origin.substr(0, sep), host};
}

// Only ASCII letters change; every other byte passes through, including UTF-8 sequences.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

constexpr std::string_view plugin_prefix = "plugin:";

void reject(const CommandCall& call, const std::string& text) {
    reply_to_call(call, CommandReply::failure(text));
}

}  // namespace

bool is_local_origin(std::string_view origin) {
    auto parts = split_origin(origin);
    return parts && parts->scheme == LOCAL_SCHEME && parts->host == LOCAL_HOST;
}

bool is_local_origin_blob(std::string_view url) {
    // The engine lowers scheme and host when it makes the blob's origin.
    std::string lowered = ascii_lower(url);
    static constexpr std::string_view blob = "blob:";
    return lowered.starts_with(blob) && is_local_origin(std::string_view(lowered).substr(blob.size()));
}

std::optional<std::string> local_address_with_root_path(std::string_view url) {
    auto parsed = acl::detail::parse_url(url);
    if (!parsed || parsed->scheme != LOCAL_SCHEME || !parsed->pathname.empty())
        return std::nullopt;
    // The engine lowers the host when it makes the origin.
    if (ascii_lower(parsed->hostname) != LOCAL_HOST)
        return std::nullopt;
    // Without a path the authority runs up to the query or the fragment.
    auto authority = url.find("//") + 2;
    auto end = url.find_first_of("?#", authority);
    if (end == std::string_view::npos)
        end = url.size();
    return std::string(url.substr(0, end)) + "/" + std::string(url.substr(end));
}

std::string outside_local_origin_only(std::string_view script) {
    static const std::string guard = [] {
        std::string text(scripts::NOT_LOCAL_GUARD_JS);
        const std::string origin = std::string(LOCAL_SCHEME) + "://" + std::string(LOCAL_HOST);
        static constexpr std::string_view placeholder = "@LOCAL_ORIGIN@";
        // Every placeholder is replaced; each search resumes after the inserted origin, so the
        // inserted text is not scanned again.
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + origin.size()))
            text.replace(at, placeholder.size(), origin);
        return text;
    }();
    // The guard comes first, so it runs before any of the script.
    return guard + std::string(script);
}

const std::string& invocation_key() {
    // The key is made on first use, and static initialisation runs once even across threads; four
    // random words, eight hex digits each with the lowest nibble first, give 32 lowercase hex
    // digits.
    static const std::string key = [] {
        std::random_device device;
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (int i = 0; i < 4; ++i) {
            auto word = device();
            for (int j = 0; j < 8; ++j, word >>= 4)
                out.push_back(digits[word & 0xf]);
        }
        return out;
    }();
    return key;
}

namespace {

struct HeadCheck {
    GateCheck verdict = GateCheck::Pass;
    std::vector<const acl::CommandGrant*> grants;
    // When false, the grants are not attached to the call and an empty list does not reject it.
    bool checked = false;  // grants apply to the call
};

HeadCheck check_head(const AppHandle& app, std::string_view key, std::string_view origin, const std::string& command,
                     const std::string& window_label) {
    HeadCheck check;
    // A wrong key returns before any ACL lookup, with no grants.
    if (key != invocation_key()) {
        check.verdict = GateCheck::WrongKey;
        return check;
    }
    const bool local = is_local_origin(origin);
    const auto& authority = app->context().authority;
    // A non-local caller is identified by its origin plus "/", and a local caller by an empty
    // string.
    acl::CallerOrigin caller{local, local ? std::string() : std::string(origin) + "/"};
    check.grants = authority.resolve(command, window_label, window_label, caller);
    // Local pages may call the program's own commands when the program
    // declares no permissions for them.
    check.checked = command.starts_with(plugin_prefix) || !(local && !authority.app_acl_declared());
    // checked is false only for a non-plugin command from a local page when the program declares
    // no ACL; in that case an empty grant list still passes.
    if (check.checked && check.grants.empty())
        check.verdict = GateCheck::NotAllowed;
    return check;
}

}  // namespace

// This uses the same check as delivery, so its verdict matches what deliver_page_call will do with
// these inputs.
GateCheck check_page_call_head(const AppHandle& app, std::string_view key, std::string_view origin,
                               const std::string& command, const std::string& window_label) {
    return check_head(app, key, origin, command, window_label).verdict;
}

GateOutcome deliver_page_call(const AppHandle& app, const GateTargets& targets, IncomingCall incoming) {
    CommandCall& call = incoming.call;
    // A call with no webview is checked under an empty window label.
    const std::string window_label = call.webview ? call.webview->label() : std::string();
    auto check = check_head(app, incoming.key, incoming.origin, call.command, window_label);

    if (check.verdict == GateCheck::WrongKey) {
        // The expected key is a secret: name the call, never the key.
        std::fprintf(stderr, "page call \"%s\" from %s dropped: wrong invocation key\n", call.command.c_str(),
                     incoming.origin.empty() ? "an unknown origin" : incoming.origin.c_str());
        return GateOutcome::Dropped;
    }
    if (check.verdict == GateCheck::NotAllowed) {
        reject(call, "Command " + call.command + " not allowed by ACL");
        return GateOutcome::Answered;
    }
    // Depth is tested after the key and the ACL, so a call that is disallowed and too deep gets
    // the ACL answer.
    if (incoming.too_deep) {
        reject(call, "Command " + call.command + " refused: arguments nested deeper than " +
                         std::to_string(max_argument_depth) + " levels");
        return GateOutcome::Answered;
    }
    // Grants replace the call's own only when they apply to it.
    if (check.checked)
        call.grants = std::move(check.grants);

    // For "plugin:event|listen" the plugin name is "event". Without a "|", no matching plugin, or
    // a plugin that declines the call, the reply is "not found"; only the first plugin with that
    // name is tried.
    if (call.command.starts_with(plugin_prefix)) {
        std::string_view rest = std::string_view(call.command).substr(plugin_prefix.size());
        std::string_view plugin_name = rest.substr(0, rest.find('|'));
        if (targets.plugins && rest.find('|') != std::string_view::npos) {
            for (const auto& plugin : *targets.plugins) {
                if (plugin->name() == plugin_name) {
                    if (plugin->on_command(app, call))
                        return GateOutcome::Answered;
                    break;
                }
            }
        }
        reject(call, "Command " + call.command + " not found");
        return GateOutcome::Answered;
    }

    // The handler owns the call once it takes it; keep what the "not found"
    // answer needs.
    CommandCall fallback;
    fallback.command = call.command;
    fallback.responder = call.responder;
    fallback.reply_command = call.reply_command;
    fallback.callback = call.callback;
    fallback.error = call.error;
    // Both the pointer and the function are tested; a missing or empty handler counts as not
    // taken, and so does a handler that returns false.
    bool taken = targets.handler && *targets.handler && (*targets.handler)(std::move(call));
    if (!taken)
        reject(fallback, "Command " + fallback.command + " not found");
    return GateOutcome::Answered;
}

}  // namespace tressal
