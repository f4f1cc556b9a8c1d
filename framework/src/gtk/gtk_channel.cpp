// The page-call channel: script messages with reply, reachable only from the
// framework's own script world.
//
// Every frame gets two scripts at document start: the bridge (bridge.js) in
// our isolated world, which alone can post to the native handler and alone
// holds the invocation key, and the page-side script (ipc.js) in the page's
// world, which hands calls to the bridge as DOM events. The bridge adds its
// frame's own origin, which page script cannot alter; the page can only ask
// it to forward a call, which is what invoke() allows anyway.
#include "gtk/gtk_backend.hpp"

#include "core/gate.hpp"
#include "core/page_message.hpp"

#include <cstdio>

namespace tressal::scripts {
extern const std::string_view IPC_JS;
extern const std::string_view BRIDGE_JS;
}  // namespace tressal::scripts

namespace tressal::gtk {

namespace {

constexpr const char* channel_world = "tressal";
constexpr const char* channel_handler = "tressal_ipc";
constexpr size_t max_parked = 256;

const std::string& bridge_script() {
    static const std::string script = [] {
        std::string text(scripts::BRIDGE_JS);
        static constexpr std::string_view placeholder = "@INVOKE_KEY@";
        text.replace(text.find(placeholder), placeholder.size(), invocation_key());
        return text;
    }();
    return script;
}

void release_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

}  // namespace

// The engine's reply slot for one call. The engine objects are touched only
// on the main thread; the last owner may be a worker, so the release is
// posted there.
struct PendingReply {
    PendingReply(std::shared_ptr<GtkApp> owner, WebKitScriptMessageReply* slot, JSCContext* js)
        : app(std::move(owner)), reply(webkit_script_message_reply_ref(slot)),
          context(JSC_CONTEXT(g_object_ref(js))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        if (app->on_main_thread())
            release_reply(reply, context);
        else
            app->post_to_main([reply = reply, context = context] { release_reply(reply, context); });
    }

    // Main thread.
    void send(const std::string& text) {
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        g_bytes_unref(bytes);
    }

    std::shared_ptr<GtkApp> app;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

void GtkWebWindow::install_page_channel(WebKitUserContentManager* content) {
    m_content = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content));
    std::string signal = std::string("script-message-with-reply-received::") + channel_handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_page_call), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, channel_handler, channel_world);

    // The bridge first, so its listener is in place before the page side runs.
    WebKitUserScript* bridge = webkit_user_script_new_for_world(
        bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        channel_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    static const std::string page_side(scripts::IPC_JS);
    WebKitUserScript* ipc = webkit_user_script_new(page_side.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, ipc);
    webkit_user_script_unref(ipc);
}

void GtkWebWindow::remove_page_channel() {
    if (m_content) {
        g_signal_handlers_disconnect_by_data(m_content, this);
        g_object_unref(m_content);
        m_content = nullptr;
    }
    m_parked.clear();
}

void GtkWebWindow::park_reply(std::shared_ptr<PendingReply> reply) {
    m_parked.push_back(std::move(reply));
    // A page that keeps sending dropped calls must not grow this without bound.
    if (m_parked.size() > max_parked)
        m_parked.erase(m_parked.begin());
}

gboolean GtkWebWindow::on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    auto app = self->m_app.lock();
    if (!app || !self->m_web_view)
        return FALSE;
    auto slot = std::make_shared<PendingReply>(app, reply, jsc_value_get_context(message));

    std::optional<PageMessage> parsed;
    if (jsc_value_is_string(message)) {
        GBytes* bytes = jsc_value_to_string_as_bytes(message);
        gsize size = 0;
        const auto* chars = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        parsed = parse_page_message(std::string_view(chars ? chars : "", size));
        g_bytes_unref(bytes);
    }
    if (!parsed) {
        std::fprintf(stderr, "page call dropped: not a page-call message\n");
        self->park_reply(std::move(slot));
        return TRUE;
    }

    IncomingCall incoming;
    incoming.origin = std::move(parsed->origin);
    incoming.key = std::move(parsed->key);
    CommandCall& call = incoming.call;
    call.command = std::move(parsed->call.command);
    call.reply_command = call.command;
    call.payload = std::move(parsed->call.payload);
    call.callback = parsed->call.callback;
    call.error = parsed->call.error;
    call.webview = self->shared_from_this();
    call.responder = std::make_shared<Responder>(
        [slot](std::string_view, std::uint32_t callback, std::uint32_t error, const CommandReply& answer) {
            std::string reply_text = encode_page_reply(callback, error, answer);
            if (slot->app->on_main_thread())
                slot->send(reply_text);
            else
                slot->app->post_to_main([slot, reply_text = std::move(reply_text)] { slot->send(reply_text); });
        });
    GateTargets targets{&app->plugins, &app->handler};
    // The gate has written its line (never the key) for a call it drops.
    if (deliver_page_call(app, targets, std::move(incoming)) == GateOutcome::Dropped)
        self->park_reply(std::move(slot));
    return TRUE;
}

}  // namespace tressal::gtk
