// The page-call channel: script messages with reply, reachable only from the
// framework's own script world.
//
// Every frame gets two scripts at document start: the bridge (bridge.js) in
// our isolated world, which alone can post to the native handler and alone
// holds the invocation key, and the page-side script (ipc.js) in the page's
// world, which hands calls to the bridge as DOM events. The bridge adds its
// frame's own origin, which page script cannot alter; the page can only ask
// it to forward a call, which is what invoke() allows anyway.
//
// A long call (a large argument) comes as parts, so that the main thread
// never converts or reads it whole: a worker makes a buffer ready, the main
// thread copies the parts into it (the engine's strings can only be read
// there), and a worker reads the call. Calls still reach the gate on the main
// thread in the order they arrived.
#include "gtk/gtk_backend.hpp"

#include "core/gate.hpp"
#include "core/page_message.hpp"

#include <tressal/ipc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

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

// One call from the moment the engine hands it over until the gate has it.
// Main thread, apart from the buffer a worker fills and reads.
struct InboundCall {
    InboundCall() = default;
    InboundCall(const InboundCall&) = delete;
    InboundCall& operator=(const InboundCall&) = delete;
    ~InboundCall() { release_parts(); }

    void release_parts() {
        if (!parts)
            return;
        // The engine's value is released on the main thread.
        if (slot && slot->app && !slot->app->on_main_thread())
            slot->app->post_to_main([parts = parts] { g_object_unref(parts); });
        else
            g_object_unref(parts);
        parts = nullptr;
    }

    std::shared_ptr<PendingReply> slot;
    std::optional<PageMessage> message;
    bool ready = false;      // read (or found not to be a call)
    JSCValue* parts = nullptr;  // a long call's parts, until copied out
};

namespace {

// A long call is an array: the key and the origin each followed by a line
// break, the call's length in UTF-16 units, then the call in parts. Returns
// the first element, or nullopt when the value is not of that form.
std::optional<std::string> long_call_head(JSCValue* message, double* units) {
    if (!jsc_value_is_array(message))
        return std::nullopt;
    JSCValue* head = jsc_value_object_get_property_at_index(message, 0);
    JSCValue* length = jsc_value_object_get_property_at_index(message, 1);
    std::optional<std::string> text;
    if (jsc_value_is_string(head) && jsc_value_is_number(length)) {
        *units = jsc_value_to_double(length);
        // No engine string is longer than this.
        if (*units >= 0 && *units <= 2147483647.0) {
            GBytes* bytes = jsc_value_to_string_as_bytes(head);
            gsize size = 0;
            const auto* chars = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            text = std::string(chars ? chars : "", size);
            g_bytes_unref(bytes);
        }
    }
    g_object_unref(head);
    g_object_unref(length);
    return text;
}

// Copies the parts (from element 2 on) after the head already in `buffer`,
// whose first `used` bytes are taken. False when a part is not a string.
bool copy_parts(JSCValue* message, std::string& buffer, size_t used) {
    JSCValue* count_value = jsc_value_object_get_property(message, "length");
    const double count = jsc_value_to_double(count_value);
    g_object_unref(count_value);
    bool ok = true;
    for (guint i = 2; ok && i < count; ++i) {
        JSCValue* part = jsc_value_object_get_property_at_index(message, i);
        if (!jsc_value_is_string(part)) {
            ok = false;
        } else {
            GBytes* bytes = jsc_value_to_string_as_bytes(part);
            gsize size = 0;
            const void* data = g_bytes_get_data(bytes, &size);
            if (used + size > buffer.size())
                buffer.resize(std::max(used + size, buffer.size() * 2));
            if (size)
                std::memcpy(buffer.data() + used, data, size);
            used += size;
            g_bytes_unref(bytes);
        }
        g_object_unref(part);
    }
    buffer.resize(used);
    return ok;
}

}  // namespace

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
    m_inbox.clear();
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
    auto inbound = std::make_shared<InboundCall>();
    inbound->slot = std::make_shared<PendingReply>(app, reply, jsc_value_get_context(message));

    double units = 0;
    if (jsc_value_is_string(message)) {
        GBytes* bytes = jsc_value_to_string_as_bytes(message);
        gsize size = 0;
        const auto* chars = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        inbound->message = parse_page_message(std::string_view(chars ? chars : "", size));
        g_bytes_unref(bytes);
        inbound->ready = true;
    } else if (auto head = long_call_head(message, &units)) {
        inbound->parts = JSC_VALUE(g_object_ref(message));
        std::weak_ptr<InboundCall> weak_call = inbound;
        std::weak_ptr<Window> weak_window = self->shared_from_this();
        // Fresh memory is slow to touch for the first time: a worker does
        // that, for a buffer as long as the call when it is ASCII.
        auto started = spawn_command_task([weak_call, weak_window, owner = app, head = std::move(*head),
                                           size = static_cast<size_t>(units)]() mutable {
            // Out of memory, the call is dropped like any unreadable one.
            std::shared_ptr<std::string> buffer;
            try {
                buffer = std::make_shared<std::string>(head.size() + size, '\0');
                std::memcpy(buffer->data(), head.data(), head.size());
            } catch (const std::bad_alloc&) {
                buffer = nullptr;
            }
            owner->post_to_main([weak_call, weak_window, owner, buffer, used = head.size()] {
                auto call = weak_call.lock();
                if (!call || !call->parts)
                    return;
                const bool copied = buffer && copy_parts(call->parts, *buffer, used);
                call->release_parts();
                // Reading the call makes its strings: fresh memory again.
                auto reading = spawn_command_task([weak_call, weak_window, owner, buffer, copied] {
                    auto read = std::make_shared<std::optional<PageMessage>>();
                    try {
                        if (copied)
                            *read = parse_page_message(*buffer);
                    } catch (const std::bad_alloc&) {
                        read->reset();
                    }
                    owner->post_to_main([weak_call, weak_window, read] {
                        auto read_call = weak_call.lock();
                        auto window = std::static_pointer_cast<GtkWebWindow>(weak_window.lock());
                        if (!read_call || !window)
                            return;
                        read_call->message = std::move(*read);
                        read_call->ready = true;
                        window->deliver_ready_calls();
                    });
                });
                if (!reading) {
                    // Without a worker the call is dropped; the calls behind it go on.
                    call->ready = true;
                    if (auto window = std::static_pointer_cast<GtkWebWindow>(weak_window.lock()))
                        window->deliver_ready_calls();
                }
            });
        });
        if (!started) {
            inbound->release_parts();
            inbound->ready = true;
        }
    } else {
        inbound->ready = true;
    }
    self->m_inbox.push_back(std::move(inbound));
    self->deliver_ready_calls();
    return TRUE;
}

void GtkWebWindow::deliver_ready_calls() {
    // A handler may close this window; keep it until the loop ends.
    auto keep = shared_from_this();
    while (!m_inbox.empty() && m_inbox.front()->ready) {
        auto inbound = std::move(m_inbox.front());
        m_inbox.pop_front();
        deliver_call(*inbound);
    }
}

void GtkWebWindow::deliver_call(InboundCall& inbound) {
    auto app = m_app.lock();
    if (!app || !m_web_view)
        return;
    auto slot = std::move(inbound.slot);
    if (!inbound.message) {
        std::fprintf(stderr, "page call dropped: not a page-call message\n");
        park_reply(std::move(slot));
        return;
    }
    PageMessage& parsed = *inbound.message;
    IncomingCall incoming;
    incoming.origin = std::move(parsed.origin);
    incoming.key = std::move(parsed.key);
    CommandCall& call = incoming.call;
    call.command = std::move(parsed.call.command);
    call.reply_command = call.command;
    call.payload = std::move(parsed.call.payload);
    call.callback = parsed.call.callback;
    call.error = parsed.call.error;
    call.webview = shared_from_this();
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
        park_reply(std::move(slot));
}

}  // namespace tressal::gtk
