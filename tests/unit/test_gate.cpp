// The page-call gate: local or remote, the invocation key, the grants, and
// who answers.
#include "fake_window.hpp"

#include "config/permissions.hpp"
#include "core/gate.hpp"

#include <gtest/gtest.h>

namespace {

using fenwo_test::FakeWindow;
using fenwo_test::InlineApp;

// Answers "plugin:window|…" calls, to see that the gate routes them.
class StubWindowPlugin final : public tressal::Plugin {
public:
    std::string_view name() const override { return "window"; }
    bool on_command(const tressal::AppHandle&, tressal::CommandCall& call) override {
        tressal::reply_to_call(call, tressal::CommandReply::success("\"window plugin\""));
        return true;
    }
};

struct Fixture {
    std::shared_ptr<InlineApp> app;
    std::vector<std::unique_ptr<tressal::Plugin>> plugins;
    std::vector<std::string> handled;
    tressal::CommandHandler handler;

    Fixture() {
        tressal::AppContext context;
        auto resolved = fenwo::config::build_resolved_permissions();
        EXPECT_TRUE(resolved);
        context.authority = tressal::acl::PermissionAuthority(fenwo::config::build_permission_manifests(),
                                                              std::move(resolved).value());
        app = std::make_shared<InlineApp>(std::move(context));
        plugins.push_back(std::make_unique<StubWindowPlugin>());
        handler = [this](tressal::CommandCall call) {
            handled.push_back(call.command);
            if (call.command == "declined")
                return false;
            tressal::reply_to_call(call, tressal::CommandReply::success("\"handled\""));
            return true;
        };
    }

    struct Outcome {
        tressal::GateOutcome gate;
        int replies = 0;
        tressal::CommandReply reply;
    };

    Outcome call(std::string origin, std::string command, std::string window_label = "main",
                 std::string key = tressal::invocation_key(), bool too_deep = false) {
        Outcome outcome;
        tressal::IncomingCall incoming;
        incoming.too_deep = too_deep;
        incoming.origin = std::move(origin);
        incoming.key = std::move(key);
        incoming.call.command = command;
        incoming.call.reply_command = command;
        incoming.call.payload = tressal::Json::object();
        incoming.call.webview = std::make_shared<FakeWindow>(window_label, app);
        incoming.call.responder = std::make_shared<tressal::Responder>(
            [&outcome](std::string_view, std::uint32_t, std::uint32_t, const tressal::CommandReply& reply) {
                ++outcome.replies;
                outcome.reply = reply;
            });
        tressal::GateTargets targets{&plugins, &handler};
        outcome.gate = tressal::deliver_page_call(app, targets, std::move(incoming));
        return outcome;
    }
};

struct GateCase {
    const char* origin;
    const char* command;
    const char* window;
    bool ok;
    const char* reply;  // JSON of the answer
    bool reaches_handler;
};

const GateCase GATE_CASES[] = {
    // Local pages reach the program's commands whatever the window's label.
    {"tressal://localhost", "get_exe_dir", "main", true, "\"handled\"", true},
    {"tressal://localhost", "get_exe_dir", "my-label", true, "\"handled\"", true},
    {"tressal://localhost:8080", "get_exe_dir", "main", true, "\"handled\"", true},
    {"tressal://localhost", "declined", "main", false, "\"Command declined not found\"", true},
    // Everything else is remote and has no grant for the program's commands.
    {"https://play.fenwo.example", "get_exe_dir", "main", false, "\"Command get_exe_dir not allowed by ACL\"", false},
    {"https://play.fenwo.example", "anything", "main", false, "\"Command anything not allowed by ACL\"", false},
    {"tressal://other", "get_exe_dir", "main", false, "\"Command get_exe_dir not allowed by ACL\"", false},
    {"TRESSAL://localhost", "get_exe_dir", "main", false, "\"Command get_exe_dir not allowed by ACL\"", false},
    {"http://127.0.0.1:8000", "find_port", "main", false, "\"Command find_port not allowed by ACL\"", false},
    {"null", "find_port", "main", false, "\"Command find_port not allowed by ACL\"", false},
    // Plugin commands always go by the grants, and never reach the handler.
    {"https://play.fenwo.example", "plugin:window|set_title", "main", true, "\"window plugin\"", false},
    {"https://play.fenwo.example", "plugin:window|set_title", "Main", false,
     "\"Command plugin:window|set_title not allowed by ACL\"", false},
    {"tressal://localhost", "plugin:window|set_title", "other", false,
     "\"Command plugin:window|set_title not allowed by ACL\"", false},
    {"tressal://localhost", "plugin:store|get", "main", false, "\"Command plugin:store|get not allowed by ACL\"",
     false},
    {"tressal://localhost", "plugin:window|set_fullscreen", "main", false,
     "\"Command plugin:window|set_fullscreen not allowed by ACL\"", false},
    // Granted, but no plugin of that name serves it.
    {"tressal://localhost", "plugin:menu|new", "main", false, "\"Command plugin:menu|new not found\"", false},
};

TEST(Gate, DecidesWhoAnswers) {
    for (const auto& c : GATE_CASES) {
        SCOPED_TRACE(std::string(c.origin) + " " + c.command + " in " + c.window);
        Fixture f;
        auto outcome = f.call(c.origin, c.command, c.window);
        EXPECT_EQ(outcome.gate, tressal::GateOutcome::Answered);
        EXPECT_EQ(outcome.replies, 1);
        EXPECT_EQ(outcome.reply.ok, c.ok);
        EXPECT_EQ(outcome.reply.json, c.reply);
        EXPECT_EQ(f.handled.size(), c.reaches_handler ? 1u : 0u);
    }
}

// The head alone tells what the gate does with a call it refuses, so a long
// call can be refused before its arguments are copied.
TEST(Gate, HeadCheckAgreesWithTheGate) {
    for (const auto& c : GATE_CASES) {
        SCOPED_TRACE(std::string(c.origin) + " " + c.command + " in " + c.window);
        Fixture f;
        auto check = tressal::check_page_call_head(f.app, tressal::invocation_key(), c.origin, c.command, c.window);
        const bool refused = !c.ok && std::string(c.reply).ends_with("not allowed by ACL\"");
        EXPECT_EQ(check, refused ? tressal::GateCheck::NotAllowed : tressal::GateCheck::Pass);
    }
    Fixture f;
    EXPECT_EQ(tressal::check_page_call_head(f.app, "wrong", "tressal://localhost", "get_exe_dir", "main"),
              tressal::GateCheck::WrongKey);
}

// Regression: a deeply nested emit from the game page ended the program when
// the event plugin wrote its payload out. Refused arguments never reach a
// plugin or the handler; the refusal comes after the key and the grants.
TEST(Gate, ArgumentsNestedTooDeepAreRefusedBeforeAnyHandler) {
    struct Case {
        const char* origin;
        const char* command;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"https://play.fenwo.example", "plugin:window|set_title",
         "\"Command plugin:window|set_title refused: arguments nested deeper than 512 levels\""},
        {"tressal://localhost", "get_exe_dir", "\"Command get_exe_dir refused: arguments nested deeper than 512 levels\""},
        {"https://play.fenwo.example", "get_exe_dir", "\"Command get_exe_dir not allowed by ACL\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " " + c.command);
        Fixture f;
        auto outcome = f.call(c.origin, c.command, "main", tressal::invocation_key(), true);
        EXPECT_EQ(outcome.gate, tressal::GateOutcome::Answered);
        EXPECT_EQ(outcome.replies, 1);
        EXPECT_FALSE(outcome.reply.ok);
        EXPECT_EQ(outcome.reply.json, c.reply);
        EXPECT_TRUE(f.handled.empty());
    }
    Fixture f;
    auto dropped = f.call("tressal://localhost", "get_exe_dir", "main", "wrong", true);
    EXPECT_EQ(dropped.gate, tressal::GateOutcome::Dropped);
    EXPECT_EQ(dropped.replies, 0);
}

// Blob addresses whose documents get the local origin: the main window
// refuses them, since its page script goes by address.
TEST(Gate, TellsBlobsOfTheLocalOrigin) {
    const std::pair<const char*, bool> cases[] = {
        {"blob:tressal://localhost/0b1c6d2e-5f1a-4b7e-9c3d-2a4e6f8b0c1d", true},
        {"blob:tressal://localhost:8080/0b1c", true},
        // The engine lowers scheme and host in a blob's origin.
        {"BLOB:Tressal://LOCALHOST/0b1c", true},
        {"blob:http://127.0.0.1:8000/0b1c", false},
        {"blob:https://play.fenwo.example/0b1c", false},
        {"blob:tressal://other/0b1c", false},
        {"blob:tressal://localhost.example/0b1c", false},
        {"blob:tressal://user@localhost/0b1c", false},
        {"blob:null/0b1c", false},
        // The local scheme's own addresses are no blobs.
        {"tressal://localhost/index.html", false},
        {"about:blank", false},
        {"blob:", false},
        {"", false},
    };
    for (const auto& [url, local] : cases)
        EXPECT_EQ(tressal::is_local_origin_blob(url), local) << url;
}

// The local origin without a path escapes the address patterns that keep the
// page script out of local documents; the window loads it with the root path.
TEST(Gate, GivesPathlessLocalAddressesTheRootPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"tressal://localhost", "tressal://localhost/"},
        {"tressal://localhost?server=x&via=bare", "tressal://localhost/?server=x&via=bare"},
        {"tressal://localhost#top", "tressal://localhost/#top"},
        {"tressal://localhost?a#b?c", "tressal://localhost/?a#b?c"},
        {"tressal://localhost:8080", "tressal://localhost:8080/"},
        {"tressal://LOCALHOST", "tressal://LOCALHOST/"},
        {"tressal://user@localhost?q", "tressal://user@localhost/?q"},
        // Addresses with a path, other hosts and other schemes are left alone.
        {"tressal://localhost/", nullptr},
        {"tressal://localhost/index.html?x", nullptr},
        {"tressal://other", nullptr},
        {"tressal://localhost.example", nullptr},
        {"http://localhost", nullptr},
        {"blob:tressal://localhost/0b1c", nullptr},
        {"about:blank", nullptr},
        {"", nullptr},
    };
    for (const auto& [url, rooted] : cases) {
        auto got = tressal::local_address_with_root_path(url);
        if (rooted)
            EXPECT_EQ(got.value_or("(nothing)"), rooted) << url;
        else
            EXPECT_FALSE(got) << url << " gave " << got.value_or("");
    }
}

// Scripts that must not run with the local origin get a guard in front that
// goes by the document's origin; the script itself follows byte for byte.
TEST(Gate, PutsTheLocalOriginGuardInFrontOfAnUnchangedScript) {
    const std::string script = "const hookClick = (e) => {};\r\n// \xe9\xa1\xb5 \"@LOCAL_ORIGIN@\"\r\n";
    const std::string guarded = tressal::outside_local_origin_only(script);
    ASSERT_GT(guarded.size(), script.size());
    EXPECT_EQ(guarded.substr(guarded.size() - script.size()), script);
    const std::string guard = guarded.substr(0, guarded.size() - script.size());
    EXPECT_NE(guard.find("self.origin === \"tressal://localhost\""), std::string::npos) << guard;
    // Any port, as the gate counts it.
    EXPECT_NE(guard.find("startsWith(\"tressal://localhost:\")"), std::string::npos) << guard;
    EXPECT_EQ(guard.find("@LOCAL_ORIGIN@"), std::string::npos) << guard;
    // The script starts on a line of its own.
    EXPECT_EQ(guard.back(), '\n');
}

TEST(Gate, AWrongKeyIsDroppedWithoutReplyAndTheSecretStaysOutOfTheLog) {
    for (std::string key : {std::string(), std::string("0123"), tressal::invocation_key() + "x"}) {
        Fixture f;
        testing::internal::CaptureStderr();
        auto outcome = f.call("tressal://localhost", "get_exe_dir", "main", key);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome.gate, tressal::GateOutcome::Dropped);
        EXPECT_EQ(outcome.replies, 0);
        EXPECT_TRUE(f.handled.empty());
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
        EXPECT_EQ(log.find(tressal::invocation_key()), std::string::npos);
    }
}

TEST(Gate, TheKeyIsRandomAndStableForTheRun) {
    EXPECT_EQ(tressal::invocation_key(), tressal::invocation_key());
    EXPECT_GE(tressal::invocation_key().size(), 32u);
}

}  // namespace
