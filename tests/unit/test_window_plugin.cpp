// The window plugin against fake windows: what each command does to which
// window, what it answers, and that every call is answered once or declined.
#include "config/permissions.hpp"
#include "core/gate.hpp"
#include "core/window_plugin.hpp"

#include "fake_window.hpp"

#include <tressal/app.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using fenwo_test::FakeWindow;
using fenwo_test::InlineApp;
using tressal::Json;
using tressal::PhysicalPosition;
using tressal::PhysicalSize;
using tressal::Provided;
using tressal::WindowFlag;

namespace {

// A window whose backend answers every query, from these values.
std::shared_ptr<FakeWindow> full_window(std::string label, std::vector<std::string>& log) {
    // Each fake writes the operations it receives into the shared log as "label: operation" lines,
    // which the tests compare against.
    auto window = std::make_shared<FakeWindow>(std::move(label), nullptr, &log);
    // With extras set to Yes, the fake answers the queries that a bare window leaves declined,
    // such as title, the sizes, the positions, the scale factor and most of the is_ flags.
    window->extras = Provided::Yes;
    window->title_text = "Fenwo";
    // frame is what outer_size reports (802 by 630), and inner and outer are the two positions.
    // inner_size stays at the fake's own 800 by 600, which later tests rely on.
    window->frame = {802, 630};
    window->inner = {11, 42};
    window->outer = {10, 10};
    // Turned off so that is_minimizable answers false, which shows the flag is read rather than
    // answered as a constant true.
    window->flags[WindowFlag::Minimizable] = false;
    return window;
}

// A window with only the operations every backend must have: the queries
// with defaults stay unanswered and destroy is not provided.
std::shared_ptr<FakeWindow> bare_window(std::string label, std::vector<std::string>& log) {
    return std::make_shared<FakeWindow>(std::move(label), nullptr, &log);
}

// One reply as the responder saw it. ok tells success from failure, and json is the reply text; an
// error message arrives as a JSON string.
struct Reply {
    bool ok;
    std::string json;
};

// taken is on_command's return value. In these tests a declined command gives false and no
// replies.
struct CallResult {
    bool taken = false;
    std::vector<Reply> replies;  // every reply the sink received
};

class WindowPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is cleared before the windows are made because each fake keeps a pointer to this
        // vector. SetUp is also re-run inside looping tests, and each run gives a fresh app, fresh
        // windows and an empty log.
        log.clear();
        m_app = std::make_shared<InlineApp>();
        main = full_window("main", log);
        other = full_window("other", log);
        bare = bare_window("bare", log);
        m_app->register_window(main);
        m_app->register_window(other);
        m_app->register_window(bare);
    }

    // Commands are passed without the "plugin:window|" prefix, which is added here. With no caller
    // the call comes from main, so a payload without a label acts on main.
    CallResult call(std::string command, tressal::Payload payload,
                    std::shared_ptr<tressal::Window> caller = nullptr) {
        CallResult result;
        tressal::CommandCall c;
        c.webview = caller ? caller : main;
        c.command = "plugin:window|" + command;
        c.payload = std::move(payload);
        c.reply_command = c.command;
        // The responder writes into the local result, so only replies given while on_command runs
        // are counted. No test here checks the three ignored arguments.
        c.responder = std::make_shared<tressal::Responder>(
            [&result](std::string_view, std::uint32_t, std::uint32_t, const tressal::CommandReply& reply) {
                result.replies.push_back({reply.ok, reply.json});
            });
        result.taken = m_plugin->on_command(m_app, c);
        return result;
    }

    // Runs a call that must be answered exactly once.
    Reply answered(std::string command, tressal::Payload payload = Json::object(),
                   std::shared_ptr<tressal::Window> caller = nullptr) {
        auto result = call(command, std::move(payload), std::move(caller));
        EXPECT_TRUE(result.taken) << command;
        EXPECT_EQ(result.replies.size(), 1u) << command;
        // When no reply came, this returns a failing sentinel, so the checks after it fail on the
        // text instead of reading an empty vector.
        return result.replies.empty() ? Reply{false, "<no reply>"} : result.replies.front();
    }

    // Made once per fixture object, not in SetUp, so re-running SetUp keeps the same plugin while
    // the app and the windows are replaced.
    std::unique_ptr<tressal::Plugin> m_plugin = tressal::window_plugin();
    std::shared_ptr<InlineApp> m_app;
    std::vector<std::string> log;
    std::shared_ptr<FakeWindow> main, other, bare;
};

TEST_F(WindowPluginTest, IsNamedWindow) { EXPECT_EQ(m_plugin->name(), "window"); }

// One action case. before puts main into its starting state, and after checks the state the action
// must leave; any is used where the log alone shows the effect.
struct ActionCase {
    const char* command;
    std::function<void(FakeWindow&)> before;
    std::vector<std::string> log;  // operations the calling window receives
    std::function<bool(const FakeWindow&)> after;
};

TEST_F(WindowPluginTest, ActionsActOnTheCallingWindowAndAnswerNull) {
    auto nothing = [](FakeWindow&) {};
    auto any = [](const FakeWindow&) { return true; };
    // toggle_maximize and internal_toggle_maximize each appear once with main unmaximized and once
    // maximized, which shows they pick maximize or unmaximize from the current state. The
    // non-resizable case still answers null but logs nothing.
    const std::vector<ActionCase> cases = {
        {"show", [](FakeWindow& w) { w.visible = false; }, {"main: show"}, [](const FakeWindow& w) { return w.visible; }},
        {"hide", nothing, {"main: hide"}, [](const FakeWindow& w) { return !w.visible; }},
        {"close", nothing, {"main: close"}, any},
        {"destroy", nothing, {"main: destroy"}, any},
        {"center", nothing, {"main: center"}, any},
        {"maximize", nothing, {"main: maximize"}, [](const FakeWindow& w) { return w.maximized; }},
        {"unmaximize", [](FakeWindow& w) { w.maximized = true; }, {"main: unmaximize"},
         [](const FakeWindow& w) { return !w.maximized; }},
        {"toggle_maximize", nothing, {"main: maximize"}, [](const FakeWindow& w) { return w.maximized; }},
        {"toggle_maximize", [](FakeWindow& w) { w.maximized = true; }, {"main: unmaximize"},
         [](const FakeWindow& w) { return !w.maximized; }},
        {"internal_toggle_maximize", nothing, {"main: maximize"}, [](const FakeWindow& w) { return w.maximized; }},
        {"internal_toggle_maximize", [](FakeWindow& w) { w.maximized = true; }, {"main: unmaximize"},
         [](const FakeWindow& w) { return !w.maximized; }},
        // A window that cannot be resized keeps its state on the double-click.
        {"internal_toggle_maximize", [](FakeWindow& w) { w.flags[WindowFlag::Resizable] = false; }, {},
         [](const FakeWindow& w) { return !w.maximized; }},
        {"minimize", nothing, {"main: minimize"}, [](const FakeWindow& w) { return w.minimized; }},
        {"unminimize", [](FakeWindow& w) { w.minimized = true; }, {"main: unminimize"},
         [](const FakeWindow& w) { return !w.minimized; }},
        {"set_focus", nothing, {"main: focus"}, [](const FakeWindow& w) { return w.focused; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Re-run for each case so that one case's window state and log entries cannot leak into
        // the next. The fixture's first SetUp has already run, so the first iteration just
        // rebuilds the same state.
        SetUp();
        c.before(*main);
        // The unrelated key unread shows that actions ignore payload keys they do not use.
        auto reply = answered(c.command, Json{{"unread", 1}});
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.json, "null");
        EXPECT_EQ(log, c.log);
        EXPECT_TRUE(c.after(*main));
    }
}

TEST_F(WindowPluginTest, QueriesAnswerTheCallingWindowsState) {
    main->maximized = true;
    main->focused = true;
    main->title_text = "Tab \"one\" \u00e9";
    main->scale = 2;
    // The expected texts show the reply encoding. The quote in the title is escaped while é passes
    // through raw. Object keys come out sorted, so height precedes width. A whole-number scale
    // factor of 2 is written as 2.0.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"title", R"("Tab \"one\" é")"},
        {"is_maximized", "true"},
        {"is_minimized", "false"},
        {"is_fullscreen", "false"},
        {"is_visible", "true"},
        {"is_focused", "true"},
        {"is_decorated", "true"},
        {"is_resizable", "true"},
        {"is_closable", "true"},
        {"is_maximizable", "true"},
        {"is_minimizable", "false"},
        {"is_enabled", "true"},
        {"is_always_on_top", "false"},
        {"inner_size", R"({"height":600,"width":800})"},
        {"outer_size", R"({"height":630,"width":802})"},
        {"inner_position", R"({"x":11,"y":42})"},
        {"outer_position", R"({"x":10,"y":10})"},
        {"scale_factor", "2.0"},
    };
    for (const auto& [command, expected] : cases) {
        SCOPED_TRACE(command);
        auto reply = answered(command);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.json, expected);
        // Queries never look at the payload's other keys, a byte string included.
        auto again = answered(command, tressal::Bytes{1, 2, 3});
        EXPECT_EQ(again.json, expected);
    }
    // An empty log means none of the 36 query calls (18 commands, each sent twice) reached a
    // window operation.
    EXPECT_TRUE(log.empty()) << "queries changed a window";
}

TEST_F(WindowPluginTest, SetTitleChangesTheTitle) {
    // The em dash travels unescaped both into the window and back out through title.
    auto reply = answered("set_title", Json{{"value", "Fenwo \u2014 table 3"}});
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, "null");
    EXPECT_EQ(main->title_text, "Fenwo \u2014 table 3");
    EXPECT_EQ(answered("title").json, "\"Fenwo \u2014 table 3\"");
    // An empty title is accepted and set. A missing or non-string value is rejected, as the
    // bad-payload test checks.
    EXPECT_EQ(answered("set_title", Json{{"value", ""}}).json, "null");
    EXPECT_EQ(main->title_text, "");
}

TEST_F(WindowPluginTest, SetSizeAcceptsThePlainAndTheTaggedShapes) {
    // other gets scale 2 while main keeps the fake's default. Since Logical 640 by 480 on main
    // comes out unchanged, that default acts as 1.
    other->scale = 2;
    struct Case {
        Json value;
        std::shared_ptr<FakeWindow> window;
        std::string log;
    };
    // Logical sizes are multiplied by the window's scale and rounded: 640 × 2 = 1280, and 480.25 ×
    // 2 = 960.5 is logged as 961. Physical ignores the scale. The plain shape also rounds, so 99.5
    // becomes 100, and 65535 is accepted as a side.
    const std::vector<Case> cases = {
        {Json{{"width", 1024}, {"height", 700}}, main, "main: set_size 1024 700"},
        {Json{{"Physical", {{"width", 640}, {"height", 480}}}}, main, "main: set_size 640 480"},
        {Json{{"Logical", {{"width", 640}, {"height", 480}}}}, main, "main: set_size 640 480"},
        {Json{{"Logical", {{"width", 640}, {"height", 480.25}}}}, other, "other: set_size 1280 961"},
        {Json{{"Physical", {{"width", 640}, {"height", 480}}}}, other, "other: set_size 640 480"},
        {Json{{"width", 99.5}, {"height", 1}}, main, "main: set_size 100 1"},
        {Json{{"width", 65535}, {"height", 65535}}, main, "main: set_size 65535 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        log.clear();
        Json payload{{"value", c.value}};
        // main is the default caller, so only other needs a label.
        if (c.window != main)
            payload["label"] = c.window->label();
        auto reply = answered("set_size", payload);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.json, "null");
        EXPECT_EQ(log, std::vector<std::string>{c.log});
    }
}

TEST_F(WindowPluginTest, LabelChoosesTheWindow) {
    EXPECT_EQ(answered("hide", Json{{"label", "other"}}).json, "null");
    EXPECT_FALSE(other->visible);
    EXPECT_TRUE(main->visible);
    other->title_text = "second";
    EXPECT_EQ(answered("title", Json{{"label", "other"}}).json, "\"second\"");
    // The calling window is whichever made the call.
    EXPECT_EQ(answered("title", Json::object(), other).json, "\"second\"");
    // A label wins over the caller. This call comes from other but is labelled main, so the reply
    // is main's title, not other's "second".
    EXPECT_EQ(answered("title", Json{{"label", "main"}}, other).json, "\"Fenwo\"");
    // Only the hide reached a window; the three title queries logged nothing.
    EXPECT_EQ(log, std::vector<std::string>{"other: hide"});
}

TEST_F(WindowPluginTest, GetAllWindowsListsEveryLabelSorted) {
    // get_all_windows reads nothing from the payload. Both an empty byte payload here and a
    // numeric label below are answered, whereas show rejects that label. Labels come out sorted,
    // not in the order they were registered (main, other, bare).
    auto reply = answered("get_all_windows", tressal::Bytes{});
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, R"(["bare","main","other"])");
    // Unregistering a window removes its label from the next answer.
    m_app->unregister_window("other");
    EXPECT_EQ(answered("get_all_windows", Json{{"label", 5}}).json, R"(["bare","main"])");
}

TEST_F(WindowPluginTest, BadPayloadsAreAnsweredOnceWithTheReasonAndChangeNothing) {
    // size_shape is the reply when value is not an object with width and height, either plain or
    // under Physical or Logical. size_range is the reply when those keys are present but their
    // values fail.
    const std::string size_shape =
        "invalid args `value` for command `set_size`: expected {\"width\", \"height\"} in physical pixels, "
        "or that under \"Physical\" or \"Logical\"";
    auto size_range = [](const std::string& value) {
        return "invalid args `value` for command `set_size`: width and height must be numbers that come to 1 "
               "to 65535 physical pixels, got " + value;
    };
    // Range errors cover a string width, 0, 0.4, a negative width, 65536 and 1e300. The "got" text
    // is the value dumped with sorted keys, with 1e300 written as 1e+300. Keys are case-sensitive,
    // so "Value" counts as missing, and an array payload is treated as missing the key. Labels are
    // also case-sensitive: "Main" is not found although main exists.
    const std::vector<std::tuple<const char*, tressal::Payload, std::string>> cases = {
        {"set_title", Json::object(), "invalid args `value` for command `set_title`: command set_title missing required key value"},
        {"set_title", Json::array(), "invalid args `value` for command `set_title`: command set_title missing required key value"},
        {"set_title", Json{{"Value", "x"}}, "invalid args `value` for command `set_title`: command set_title missing required key value"},
        {"set_title", Json{{"value", 5}}, "invalid args `value` for command `set_title`: invalid type: integer `5`, expected a string"},
        {"set_title", Json{{"value", nullptr}}, "invalid args `value` for command `set_title`: invalid type: null, expected a string"},
        {"set_title", tressal::Bytes{'{', '}'},
         "invalid args `value` for command `set_title`: command set_title expected a value for key value but the IPC call used a bytes payload"},
        {"set_size", Json::object(), "invalid args `value` for command `set_size`: command set_size missing required key value"},
        {"set_size", tressal::Bytes{},
         "invalid args `value` for command `set_size`: command set_size expected a value for key value but the IPC call used a bytes payload"},
        {"set_size", Json{{"value", "800x600"}}, size_shape},
        {"set_size", Json{{"value", {{"width", 800}}}}, size_shape},
        {"set_size", Json{{"value", {{"Physical", {{"height", 600}}}}}}, size_shape},
        {"set_size", Json{{"value", {{"Physical", 800}}}}, size_shape},
        {"set_size", Json{{"value", {{"width", "800"}, {"height", 600}}}}, size_range(R"({"height":600,"width":"800"})")},
        {"set_size", Json{{"value", {{"width", 0}, {"height", 600}}}}, size_range(R"({"height":600,"width":0})")},
        {"set_size", Json{{"value", {{"width", 0.4}, {"height", 600}}}}, size_range(R"({"height":600,"width":0.4})")},
        {"set_size", Json{{"value", {{"width", -800}, {"height", 600}}}}, size_range(R"({"height":600,"width":-800})")},
        {"set_size", Json{{"value", {{"width", 800}, {"height", 65536}}}}, size_range(R"({"height":65536,"width":800})")},
        {"set_size", Json{{"value", {{"width", 1e300}, {"height", 600}}}}, size_range(R"({"height":600,"width":1e+300})")},
        {"show", Json{{"label", 5}}, "invalid args `label` for command `show`: invalid type: integer `5`, expected a string"},
        {"title", Json{{"label", nullptr}}, "invalid args `label` for command `title`: invalid type: null, expected a string"},
        {"show", Json{{"label", "nowhere"}}, "window \"nowhere\" not found"},
        {"set_title", Json{{"label", "Main"}, {"value", "x"}}, "window \"Main\" not found"},
    };
    for (const auto& [command, payload, text] : cases) {
        SCOPED_TRACE(std::string(command) + " " + text);
        // call is used here instead of answered, so that the ASSERT can stop on a wrong reply
        // count before the first reply is indexed.
        auto result = call(command, payload);
        EXPECT_TRUE(result.taken);
        ASSERT_EQ(result.replies.size(), 1u);
        EXPECT_FALSE(result.replies[0].ok);
        // Error texts come back as JSON strings, so the expected text is encoded the same way
        // before comparing.
        EXPECT_EQ(result.replies[0].json, tressal::to_json_value(text));
    }
    // None of the rejected calls reached a window, not even the otherwise valid set_title with the
    // label Main, so main keeps its title and its 800 width.
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(main->title_text, "Fenwo");
    EXPECT_EQ(main->size.width, 800u);
}

TEST_F(WindowPluginTest, WindowFailuresAreAnsweredWithTheirText) {
    // With "*", every command tried below fails on main, and failure_text comes back as the error
    // reply.
    main->failing = {"*"};
    main->failure_text = "the window is closed";
    for (const char* command : {"show", "destroy", "toggle_maximize", "internal_toggle_maximize", "set_focus",
                                "is_visible", "is_resizable", "title", "inner_size", "outer_position"}) {
        SCOPED_TRACE(command);
        auto reply = answered(command);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.json, "\"the window is closed\"");
    }
    auto reply = answered("set_title", Json{{"value", "x"}});
    EXPECT_EQ(reply.json, "\"the window is closed\"");
    reply = answered("set_size", Json{{"value", {{"Logical", {{"width", 1}, {"height", 1}}}}}});
    EXPECT_EQ(reply.json, "\"the window is closed\"");
    // Only what was tried, and none of it took effect; the toggles and the
    // logical size stopped at their failed query.
    EXPECT_EQ(log, (std::vector<std::string>{"main: show", "main: destroy", "main: focus", "main: set_title x"}));
    EXPECT_FALSE(main->maximized);
    EXPECT_FALSE(main->focused);
    EXPECT_EQ(main->title_text, "Fenwo");
    EXPECT_EQ(main->size.width, 800u);
}

TEST_F(WindowPluginTest, UnknownCommandsAreDeclinedWithoutAReply) {
    // Matching is exact. Different case, surrounding spaces, a suffix, an empty name and a leading
    // bar are all declined, as are window commands this plugin does not carry out.
    for (const char* command : {"set_fullscreen", "set_position", "create", "start_dragging", "set_icon",
                                "current_monitor", "theme", "SHOW", "show ", " show", "is_visible2", "", "|show"}) {
        SCOPED_TRACE(command);
        auto result = call(command, Json::object());
        EXPECT_FALSE(result.taken);
        EXPECT_TRUE(result.replies.empty());
    }
    // Declined commands reach no window.
    EXPECT_TRUE(log.empty());
}

TEST_F(WindowPluginTest, WhatTheBackendCannotTellIsDeclined) {
    // These need answers that a bare backend does not give. The plugin declines each of them with
    // no reply at all, rather than answering with an error.
    for (const char* command : {"title", "inner_size", "outer_size", "inner_position", "outer_position",
                                "scale_factor", "is_decorated", "is_resizable", "is_closable", "is_maximizable",
                                "is_minimizable", "is_enabled", "is_always_on_top", "destroy",
                                "internal_toggle_maximize"}) {
        SCOPED_TRACE(command);
        auto result = call(command, Json{{"label", "bare"}});
        EXPECT_FALSE(result.taken);
        EXPECT_TRUE(result.replies.empty());
    }
    // Logical sizes need the scale factor; physical ones do not.
    auto logical = call("set_size", Json{{"label", "bare"}, {"value", {{"Logical", {{"width", 5}, {"height", 5}}}}}});
    EXPECT_FALSE(logical.taken);
    EXPECT_TRUE(logical.replies.empty());
    EXPECT_TRUE(log.empty());
    // On the bare window a physical size still goes through and is_visible is answered, so only
    // the operations that need the missing answers are declined.
    EXPECT_EQ(answered("set_size", Json{{"label", "bare"}, {"value", {{"width", 5}, {"height", 5}}}}).json, "null");
    EXPECT_EQ(answered("is_visible", Json{{"label", "bare"}}).json, "true");
    EXPECT_EQ(log, std::vector<std::string>{"bare: set_size 5 5"});
}

// With neither a calling window nor a label, the call is still taken and answered with an error,
// and no window is touched.
TEST_F(WindowPluginTest, CallWithoutACallingWindowNeedsALabel) {
    tressal::CommandCall c;
    // The full prefixed name is set by hand here because the fixture's call helper is not used;
    // that helper always fills in a webview.
    c.command = "plugin:window|show";
    c.payload = Json::object();
    std::vector<Reply> replies;
    c.responder = std::make_shared<tressal::Responder>(
        [&](std::string_view, std::uint32_t, std::uint32_t, const tressal::CommandReply& reply) {
            replies.push_back({reply.ok, reply.json});
        });
    EXPECT_TRUE(m_plugin->on_command(m_app, c));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].json, "\"no calling window\"");
    EXPECT_TRUE(log.empty());
}

// Through the gate with the program's grant table: the remote game page in
// the window "main" reaches the granted commands and nothing else.
TEST(WindowPluginBehindTheGate, RemotePageInMainReachesOnlyGrantedCommands) {
    tressal::AppContext context;
    // The ASSERT stops the test if the program's grant table cannot be resolved, before the result
    // is moved into the authority.
    auto resolved = fenwo::config::build_resolved_permissions();
    ASSERT_TRUE(resolved);
    context.authority = tressal::acl::PermissionAuthority(fenwo::config::build_permission_manifests(),
                                                          std::move(resolved).value());
    auto app = std::make_shared<InlineApp>(std::move(context));
    std::vector<std::string> log;
    auto main = full_window("main", log);
    auto side = full_window("side", log);
    app->register_window(main);
    app->register_window(side);
    // The gate receives the plugin list by pointer, and window_plugin is the only plugin in it.
    std::vector<std::unique_ptr<tressal::Plugin>> plugins;
    plugins.push_back(tressal::window_plugin());

    // Unlike the fixture helper, command names here carry the full prefix. The call goes through
    // deliver_page_call, which checks it against the authority, and the gate, not the plugin,
    // gives the refusals below.
    auto call = [&](std::shared_ptr<tressal::Window> caller, std::string command, Json payload) {
        std::vector<Reply> replies;
        tressal::IncomingCall incoming;
        incoming.origin = "http://127.0.0.1:8000";
        incoming.key = tressal::invocation_key();
        incoming.call.command = command;
        incoming.call.reply_command = command;
        incoming.call.payload = std::move(payload);
        incoming.call.webview = std::move(caller);
        incoming.call.responder = std::make_shared<tressal::Responder>(
            [&](std::string_view, std::uint32_t, std::uint32_t, const tressal::CommandReply& reply) {
                replies.push_back({reply.ok, reply.json});
            });
        tressal::GateTargets targets{&plugins, nullptr};
        tressal::deliver_page_call(app, targets, std::move(incoming));
        // Every call, whether allowed, refused or unhandled, must get exactly one reply.
        EXPECT_EQ(replies.size(), 1u) << command;
        return replies.empty() ? Reply{false, ""} : replies.front();
    };

    EXPECT_EQ(call(main, "plugin:window|set_title", Json{{"value", "Table 7"}}).json, "null");
    EXPECT_EQ(main->title_text, "Table 7");
    EXPECT_EQ(call(main, "plugin:window|inner_size", Json::object()).json, R"({"height":600,"width":800})");
    // A granted command the plugin does not carry out.
    EXPECT_EQ(call(main, "plugin:window|current_monitor", Json::object()).json,
              "\"Command plugin:window|current_monitor not found\"");
    // Ungranted commands get the same refusal text whether the window plugin has them or they
    // belong to another plugin, as store does here.
    for (const char* refused : {"plugin:window|set_fullscreen", "plugin:window|set_position", "plugin:store|get"}) {
        auto reply = call(main, refused, Json{{"value", true}});
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.json, tressal::to_json_value(std::string("Command ") + refused + " not allowed by ACL"));
    }
    // The grants name the window "main" only.
    EXPECT_EQ(call(side, "plugin:window|set_title", Json{{"value", "x"}}).json,
              "\"Command plugin:window|set_title not allowed by ACL\"");
    // The refused call left side's title untouched. The log holds only the one allowed change,
    // since the queries logged nothing.
    EXPECT_EQ(side->title_text, "Fenwo");
    EXPECT_EQ(log, std::vector<std::string>{"main: set_title Table 7"});
}

}  // namespace
