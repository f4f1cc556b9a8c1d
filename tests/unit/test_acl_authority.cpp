// The permission authority's lookup rules, on small hand-made tables.
#include <tressal/acl/acl.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tressal::acl;

namespace {

// value() throws when a text is not a valid glob, so a mistyped literal fails the test with an
// exception.
std::vector<LabelPattern> labels(std::initializer_list<const char*> texts) {
    std::vector<LabelPattern> out;
    for (const char* t : texts) out.push_back(LabelPattern::parse(t).value());
    return out;
}

// A local context carries no URL pattern. The optional scope id is what ids() below reports, and
// it is how the tests name grants.
CommandGrant local_grant(std::vector<LabelPattern> windows, std::vector<LabelPattern> webviews = {},
                         std::optional<std::uint64_t> scope = std::nullopt) {
    return CommandGrant{ExecutionContext{ExecutionContext::Kind::Local, std::nullopt}, std::move(windows),
                        std::move(webviews), scope};
}

CommandGrant remote_grant(const char* url, std::vector<LabelPattern> windows, std::vector<LabelPattern> webviews = {},
                          std::optional<std::uint64_t> scope = std::nullopt) {
    // The URL goes through RemoteUrlPattern::parse and value(), so a malformed pattern throws
    // here.
    return CommandGrant{ExecutionContext{ExecutionContext::Kind::Remote, RemoteUrlPattern::parse(url).value()},
                        std::move(windows), std::move(webviews), scope};
}

// The local caller has no URL; remote() builds a non-local origin whose URL text the authority
// parses itself.
const CallerOrigin kLocal{true, ""};
CallerOrigin remote(const char* url) { return CallerOrigin{false, url}; }

// Scope ids identify grants in the results below.
std::vector<std::uint64_t> ids(const std::vector<const CommandGrant*>& found) {
    std::vector<std::uint64_t> out;
    // A grant without a scope id shows up as 0.
    for (const CommandGrant* g : found) out.push_back(g->scope_id.value_or(0));
    return out;
}

TEST(PermissionAuthorityRulesTest, EmptyAuthorityAdmitsNothing) {
    // A default-constructed authority has no grants, no declared app ACL and no manifests.
    const PermissionAuthority authority;
    EXPECT_TRUE(authority.resolve("plugin:window|set_title", "main", "main", kLocal).empty());
    EXPECT_TRUE(authority.resolve("open_url", "main", "main", remote("https://x.test/")).empty());
    EXPECT_FALSE(authority.app_acl_declared());
    EXPECT_TRUE(authority.manifests().empty());
}

TEST(PermissionAuthorityRulesTest, ContextLabelsAndOrder) {
    ResolvedPermissions table;
    // Grants 1, 3 and 4 are remote and grants 2 and 5 are local. Results list the matching allowed
    // grants in this table order.
    table.allowed_grants["cmd"] = {
        remote_grant("https://a.test/*", labels({"main"}), {}, 1),
        local_grant(labels({"main"}), {}, 2),
        remote_grant("https://*", labels({"main", "aux-*"}), {}, 3),
        remote_grant("https://b.test/*", labels({"nomatch"}), labels({"panel-?"}), 4),
        local_grant({}, labels({"tool"}), 5),
    };
    const PermissionAuthority authority({}, std::move(table));
    struct Case {
        const char* what;
        const char* window;
        const char* webview;
        CallerOrigin origin;
        std::vector<std::uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"remote a.test in main: list order", "main", "main", remote("https://a.test/x"), {1, 3}},
        {"remote other host in main", "main", "main", remote("https://c.test/"), {3}},
        {"remote in aux window", "aux-7", "aux-7", remote("https://a.test/x"), {3}},
        {"web-view pattern admits whatever the window", "other", "panel-1", remote("https://b.test/"), {4}},
        {"web-view label mismatch", "other", "panel-12", remote("https://b.test/"), {}},
        {"local caller: only local grants", "main", "main", kLocal, {2}},
        {"local web view pattern", "x", "tool", kLocal, {5}},
        {"local, wrong labels", "x", "y", kLocal, {}},
        {"remote never takes local grants", "x", "tool", remote("https://a.test/"), {}},
        {"http is not https", "main", "main", remote("http://a.test/"), {}},
        {"userinfo trick", "main", "main", remote("https://a.test@evil.test/"), {3}},
        {"unparsable remote URL", "main", "main", remote("::"), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ids(authority.resolve("cmd", c.window, c.webview, c.origin)), c.expected) << c.what;
    // Command names are looked up exactly and case-sensitively; unknown names give nothing.
    EXPECT_TRUE(authority.resolve("cmd2", "main", "main", kLocal).empty());
    EXPECT_TRUE(authority.resolve("Cmd", "main", "main", kLocal).empty());
}

// When a denied grant matches the caller, the result is empty even though an allowed grant matches
// too.
TEST(PermissionAuthorityRulesTest, DeniedGrantWins) {
    ResolvedPermissions table;
    table.allowed_grants["cmd"] = {remote_grant("https://*", labels({"*"}), {}, 1), local_grant(labels({"*"}), {}, 2)};
    table.denied_grants["cmd"] = {remote_grant("https://evil.test/*", labels({"*"}), {}, 9),
                                  local_grant(labels({"locked"}), {}, 8)};
    const PermissionAuthority authority({}, std::move(table));
    EXPECT_EQ(ids(authority.resolve("cmd", "w", "w", remote("https://fine.test/"))), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(authority.resolve("cmd", "w", "w", remote("https://evil.test/a")).empty());
    EXPECT_EQ(ids(authority.resolve("cmd", "w", "w", kLocal)), std::vector<std::uint64_t>{2});
    // Here denied grant 8 matches on the window label "locked" alone, while the web view "w" is
    // not in its lists.
    EXPECT_TRUE(authority.resolve("cmd", "locked", "w", kLocal).empty());
}

// A remote grant with no URL pattern matches no remote page, even with a "*" window label.
TEST(PermissionAuthorityRulesTest, RemoteGrantWithoutPatternAdmitsNothing) {
    ResolvedPermissions table;
    table.allowed_grants["cmd"] = {
        CommandGrant{ExecutionContext{ExecutionContext::Kind::Remote, std::nullopt}, labels({"*"}), {}, 1}};
    const PermissionAuthority authority({}, std::move(table));
    EXPECT_TRUE(authority.resolve("cmd", "main", "main", remote("https://x.test/")).empty());
}

}  // namespace
