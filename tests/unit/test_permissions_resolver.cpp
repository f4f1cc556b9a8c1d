// The build-time resolution of permissions.json: the real data resolves to
// the expected table, and flawed data is refused (so it fails the build).
#include "../../app/config/tools/permission_resolver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using fenwo::permissions_tool::resolve_permission_data;
using nlohmann::json;

namespace {

// The three hosts handed to every resolution. In the real data they become the last three remote
// patterns, in this order. Only the host cases at the end of the refusal test replace this list.
const std::vector<std::string> kHosts = {"play.fenwo.example", "cdn.fenwo.example", "api.fenwo.example"};

json real_data() {
    // The file is found from this source file's own path, not from the working folder, so the test
    // reads the same JSON wherever it is run from. json::parse throws on a missing or malformed
    // file.
    const auto path = std::filesystem::path(__FILE__).parent_path() / "../../app/config/tools/permissions.json";
    std::ifstream in(path);
    return json::parse(in);
}

TEST(PermissionResolverTest, RealDataResolvesToTheMainWindowTable) {
    auto resolved = resolve_permission_data(real_data(), kHosts);
    // ASSERT ends the test here because every line below dereferences resolved.
    ASSERT_TRUE(resolved) << resolved.error().message;
    const auto& cap = resolved->capability;
    EXPECT_EQ(cap.allowed_groups.size(), 126u);
    EXPECT_TRUE(cap.denied_groups.empty());
    std::uint32_t groups = 0;
    // allowed_groups maps each key to a count. Summing the counts gives a total that is checked
    // apart from the number of distinct keys.
    for (const auto& [key, n] : cap.allowed_groups) groups += n;
    EXPECT_EQ(groups, 225u);
    // The comparison is order-sensitive: the fixed patterns come first, then one https pattern per
    // host in kHosts order.
    EXPECT_EQ(cap.remote_patterns,
              (std::vector<std::string>{"https://*", "file://*", "http://*", "asset://localhost/*",
                                        "https://play.fenwo.example/*", "https://cdn.fenwo.example/*",
                                        "https://api.fenwo.example/*"}));
    EXPECT_EQ(cap.window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(cap.webview_patterns.empty());
    EXPECT_TRUE(cap.local);
    // The size is asserted first because front() and back() on an empty vector would be undefined.
    ASSERT_EQ(resolved->manifests.size(), 11u);
    EXPECT_EQ(resolved->manifests.front().key, "core");
    EXPECT_EQ(resolved->manifests.back().key, "store");
}

TEST(PermissionResolverTest, RefusesFlawedData) {
    struct Case {
        const char* what;
        std::function<void(json&)> spoil;
        // Defaults to the valid hosts. The host cases supply their own list with a spoil that
        // leaves the data untouched, so the hosts alone cause the refusal.
        std::vector<std::string> hosts = kHosts;
    };
    const std::vector<Case> cases = {
        {"unknown permission", [](json& d) { d["capability"]["permissions"].push_back("core:window:allow-fly"); }},
        {"unknown manifest", [](json& d) { d["capability"]["permissions"].push_back("core:nothing:default"); }},
        {"bare reference", [](json& d) { d["capability"]["permissions"].push_back("allow-close"); }},
        {"default member not a permission", [](json& d) { d["manifests"][1]["default"].push_back("allow-fly"); }},
        {"default member repeated", [](json& d) { d["manifests"][1]["default"].push_back("allow-version"); }},
        {"default member of unknown manifest", [](json& d) { d["manifests"][0]["default"].push_back("core:x:default"); }},
        {"repeated command", [](json& d) { d["manifests"][2]["commands"].push_back("emit"); }},
        {"bad command name", [](json& d) { d["manifests"][2]["commands"].push_back("Emit-All"); }},
        {"repeated manifest", [](json& d) { d["manifests"].push_back(d["manifests"][1]); }},
        {"bad window pattern", [](json& d) { d["capability"]["windows"] = json::array({"[main"}); }},
        {"bad remote pattern", [](json& d) { d["capability"]["remote"].push_back("https://x.test/(a"); }},
        {"relative remote pattern", [](json& d) { d["capability"]["remote"].push_back("/only/a/path"); }},
        {"no labels", [](json& d) { d["capability"]["windows"] = json::array(); }},
        {"local not a flag", [](json& d) { d["capability"]["local"] = "yes"; }},
        {"commands not texts", [](json& d) { d["manifests"][2]["commands"] = json::array({1, 2}); }},
        {"two hosts", [](json&) {}, {"play.fenwo.example", "cdn.fenwo.example"}},
        {"host with a path", [](json&) {}, {"play.fenwo.example/x", "cdn.fenwo.example", "api.fenwo.example"}},
        {"host with a wildcard", [](json&) {}, {"*.fenwo.example", "cdn.fenwo.example", "api.fenwo.example"}},
        {"host with userinfo", [](json&) {}, {"a@evil.test", "cdn.fenwo.example", "api.fenwo.example"}},
        {"host in upper case", [](json&) {}, {"PLAY.fenwo.example", "cdn.fenwo.example", "api.fenwo.example"}},
        {"empty host", [](json&) {}, {"", "cdn.fenwo.example", "api.fenwo.example"}},
    };
    for (const Case& c : cases) {
        // Each case reloads and spoils a fresh copy, so no case's change leaks into the next.
        json data = real_data();
        c.spoil(data);
        auto resolved = resolve_permission_data(data, c.hosts);
        EXPECT_FALSE(resolved) << c.what;
        // error() is read only after a failure, since a success holds no error. A refusal must
        // also carry a non-empty explanation.
        if (!resolved) {
            EXPECT_FALSE(resolved.error().message.empty()) << c.what;
        }
    }
}

}  // namespace
