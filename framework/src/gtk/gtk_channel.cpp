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
// never converts or reads it whole; see on_page_call for its steps. Calls
// still reach the gate on the main thread in the order they arrived.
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

    // Drops the engine's values; they are released on the main thread.
    void release_parts() {
        GBytes* bytes = pending_part;
        JSCValue* value = parts;
        pending_part = nullptr;
        parts = nullptr;
        if (!bytes && !value)
            return;
        auto release = [bytes, value] {
            if (bytes)
                g_bytes_unref(bytes);
            if (value)
                g_object_unref(value);
        };
        if (slot && slot->app && !slot->app->on_main_thread())
            slot->app->post_to_main(release);
        else
            release();
    }

    // Done with: nothing is read, the call is dropped with `why`.
    void drop(const char* why) {
        release_parts();
        buffer.reset();
        message.reset();
        dropped_why = why;
        ready = true;
    }

    std::shared_ptr<PendingReply> slot;
    std::optional<PageMessage> message;
    bool ready = false;  // read, refused from its head, or dropped
    const char* dropped_why = "not a page-call message";

    // A long call, until it is read: the engine's array of parts, the key and
    // origin lines, the length in UTF-16 units.
    JSCValue* parts = nullptr;
    std::string head;
    size_t units = 0;
    bool started = false;         // its buffer is being made or filled
    guint next_part = 2;          // the next element of `parts` to copy
    size_t units_copied = 0;      // UTF-16 units before that element
    GBytes* pending_part = nullptr;  // converted, but waiting for room
    size_t pending_units = 0;        // its length in UTF-16 units
    std::shared_ptr<std::string> buffer;  // filled up to `used`
    size_t used = 0;
};

namespace {

// At most this many UTF-8 bytes stand for one UTF-16 unit.
constexpr size_t max_bytes_per_unit = 3;

// A long call is an array: the key and the origin each followed by a line
// break, the call's length in UTF-16 units, then the call in parts. Returns
// the first element, or nullopt when the value is not of that form.
std::optional<std::string> long_call_head(JSCValue* message, size_t* units) {
    if (!jsc_value_is_array(message))
        return std::nullopt;
    JSCValue* head = jsc_value_object_get_property_at_index(message, 0);
    JSCValue* length = jsc_value_object_get_property_at_index(message, 1);
    std::optional<std::string> text;
    if (jsc_value_is_string(head) && jsc_value_is_number(length)) {
        const double count = jsc_value_to_double(length);
        // No engine string is longer than this.
        if (count >= 0 && count <= 2147483647.0) {
            *units = static_cast<size_t>(count);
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

guint element_count(JSCValue* array) {
    JSCValue* value = jsc_value_object_get_property(array, "length");
    const double count = jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
    g_object_unref(value);
    return count > 0 && count <= G_MAXUINT ? static_cast<guint>(count) : 0;
}

// One part as UTF-8 and its length in UTF-16 units; nullptr when the element
// is not a string.
GBytes* convert_part(JSCValue* parts, guint index, size_t* units) {
    JSCValue* part = jsc_value_object_get_property_at_index(parts, index);
    GBytes* bytes = nullptr;
    if (jsc_value_is_string(part)) {
        bytes = jsc_value_to_string_as_bytes(part);
        *units = element_count(part);
    }
    g_object_unref(part);
    return bytes;
}

std::string_view bytes_view(GBytes* bytes) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return {data ? data : "", size};
}

// A fresh buffer of `size` bytes that starts with `keep`: fresh memory is
// slow to touch for the first time, so a worker makes it. Nothing when
// memory runs out.
std::shared_ptr<std::string> make_buffer(size_t size, std::string_view keep) {
    try {
        auto buffer = std::make_shared<std::string>(size, '\0');
        std::memcpy(buffer->data(), keep.data(), keep.size());
        return buffer;
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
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

// The steps of an inbound call. A call of one string is read at once. A long
// call waits its turn behind the long call before it (so that no more than
// one long call's copy is in memory at a time), unless its first part already
// shows that the gate will refuse it, which then happens without copying it:
// a worker makes a buffer sized from the first part, the main thread copies
// the parts in (a worker makes a bigger buffer when they outgrow it), a worker
// reads the call, and the gate gets it in its place in the inbox.
gboolean GtkWebWindow::on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    auto app = self->m_app.lock();
    if (!app || !self->m_web_view)
        return FALSE;
    auto inbound = std::make_shared<InboundCall>();
    inbound->slot = std::make_shared<PendingReply>(app, reply, jsc_value_get_context(message));
    try {
        if (jsc_value_is_string(message)) {
            GBytes* bytes = jsc_value_to_string_as_bytes(message);
            inbound->message = parse_page_message(bytes_view(bytes));
            g_bytes_unref(bytes);
            inbound->ready = true;
        } else if (auto head = long_call_head(message, &inbound->units)) {
            inbound->head = std::move(*head);
            inbound->parts = JSC_VALUE(g_object_ref(message));
            self->check_long_call_head(*inbound);
        } else {
            inbound->ready = true;
        }
    } catch (const std::bad_alloc&) {
        inbound->drop("out of memory");
    }
    self->m_inbox.push_back(std::move(inbound));
    self->start_next_long_call();
    self->deliver_ready_calls();
    return TRUE;
}

void GtkWebWindow::check_long_call_head(InboundCall& inbound) {
    const size_t key_end = inbound.head.find('\n');
    const size_t origin_end = key_end == std::string::npos ? key_end : inbound.head.find('\n', key_end + 1);
    if (origin_end == std::string::npos || origin_end + 1 != inbound.head.size()) {
        inbound.drop("not a page-call message");
        return;
    }
    size_t units = 0;
    GBytes* first = convert_part(inbound.parts, 2, &units);
    if (!first) {
        inbound.drop("not a page-call message");
        return;
    }
    inbound.pending_part = first;
    inbound.pending_units = units;
    auto call = read_page_call_head(bytes_view(first));
    auto app = m_app.lock();
    if (!call || !app)
        return;
    PageMessage refused;
    refused.key = inbound.head.substr(0, key_end);
    refused.origin = inbound.head.substr(key_end + 1, origin_end - key_end - 1);
    if (check_page_call_head(app, refused.key, refused.origin, call->command, m_label) == GateCheck::Pass)
        return;
    // The gate refuses it from these alone; the arguments are never copied.
    refused.call.command = std::move(call->command);
    refused.call.callback = call->callback;
    refused.call.error = call->error;
    refused.call.payload = Json::object();
    inbound.release_parts();
    inbound.message = std::move(refused);
    inbound.ready = true;
}

void GtkWebWindow::start_next_long_call() {
    std::shared_ptr<InboundCall> next;
    for (const auto& inbound : m_inbox) {
        if (inbound->started && !inbound->ready)
            return;  // one at a time
        if (!next && !inbound->started && !inbound->ready)
            next = inbound;
    }
    if (!next)
        return;
    next->started = true;
    try {
        next->buffer = std::make_shared<std::string>(next->head);
        next->used = next->head.size();
        // Sized from the first part's bytes per unit; the rest may need more.
        const size_t first_units = std::max<size_t>(1, next->pending_units);
        const size_t first_size = g_bytes_get_size(next->pending_part);
        const double per_unit = static_cast<double>(first_size) / static_cast<double>(first_units);
        const auto estimate = static_cast<size_t>(per_unit * static_cast<double>(next->units)) + 4096;
        grow_long_call(next, next->head.size() + std::max(first_size, estimate));
    } catch (const std::bad_alloc&) {
        fail_long_call(*next, "out of memory");
    }
}

void GtkWebWindow::fail_long_call(InboundCall& inbound, const char* why) {
    inbound.drop(why);
    long_call_done();
}

void GtkWebWindow::grow_long_call(const std::shared_ptr<InboundCall>& inbound, size_t size) {
    std::weak_ptr<InboundCall> weak_call = inbound;
    std::weak_ptr<Window> weak_window = shared_from_this();
    auto owner = m_app.lock();
    auto old = std::move(inbound->buffer);
    const size_t used = inbound->used;
    auto started = spawn_command_task([weak_call, weak_window, owner, old = std::move(old), used, size]() mutable {
        auto buffer = make_buffer(size, std::string_view(*old).substr(0, used));
        old.reset();
        owner->post_to_main([weak_call, weak_window, buffer = std::move(buffer), used]() mutable {
            auto call = weak_call.lock();
            auto window = std::static_pointer_cast<GtkWebWindow>(weak_window.lock());
            if (!call || !window)
                return;
            if (!buffer) {
                window->fail_long_call(*call, "out of memory");
                return;
            }
            call->buffer = std::move(buffer);
            call->used = used;
            window->copy_long_call_parts(call);
        });
    });
    // Without a worker the call is dropped; the calls behind it go on.
    if (!started)
        fail_long_call(*inbound, "no worker to read it");
}

void GtkWebWindow::copy_long_call_parts(const std::shared_ptr<InboundCall>& inbound) {
    try {
        const guint count = element_count(inbound->parts);
        std::string& buffer = *inbound->buffer;
        for (; inbound->next_part < count; ++inbound->next_part) {
            size_t units = inbound->pending_units;
            GBytes* bytes = inbound->pending_part;
            inbound->pending_part = nullptr;
            if (!bytes)
                bytes = convert_part(inbound->parts, inbound->next_part, &units);
            if (!bytes) {
                fail_long_call(*inbound, "not a page-call message");
                return;
            }
            const std::string_view part = bytes_view(bytes);
            if (inbound->used + part.size() > buffer.size()) {
                // No regrowth here: a worker makes room for the worst case of
                // the rest, so this happens at most once.
                inbound->pending_part = bytes;
                inbound->pending_units = units;
                const size_t rest = inbound->units > inbound->units_copied ? inbound->units - inbound->units_copied : 0;
                grow_long_call(inbound, inbound->used + std::max(part.size(), rest * max_bytes_per_unit));
                return;
            }
            std::memcpy(buffer.data() + inbound->used, part.data(), part.size());
            inbound->used += part.size();
            inbound->units_copied += units;
            g_bytes_unref(bytes);
        }
        inbound->release_parts();
        read_long_call(inbound);
    } catch (const std::bad_alloc&) {
        fail_long_call(*inbound, "out of memory");
    }
}

void GtkWebWindow::read_long_call(const std::shared_ptr<InboundCall>& inbound) {
    std::weak_ptr<InboundCall> weak_call = inbound;
    std::weak_ptr<Window> weak_window = shared_from_this();
    auto owner = m_app.lock();
    auto buffer = std::move(inbound->buffer);
    buffer->resize(inbound->used);
    // Reading the call makes its strings: fresh memory again.
    auto started = spawn_command_task([weak_call, weak_window, owner, buffer = std::move(buffer)]() mutable {
        auto read = std::make_shared<std::optional<PageMessage>>();
        const char* why = "not a page-call message";
        try {
            *read = parse_page_message(*buffer);
        } catch (const std::bad_alloc&) {
            read->reset();
            why = "out of memory";
        }
        buffer.reset();
        owner->post_to_main([weak_call, weak_window, read, why] {
            auto call = weak_call.lock();
            auto window = std::static_pointer_cast<GtkWebWindow>(weak_window.lock());
            if (!call || !window)
                return;
            if (!*read) {
                window->fail_long_call(*call, why);
                return;
            }
            call->message = std::move(*read);
            call->ready = true;
            window->long_call_done();
        });
    });
    if (!started)
        fail_long_call(*inbound, "no worker to read it");
}

void GtkWebWindow::long_call_done() {
    start_next_long_call();
    deliver_ready_calls();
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
        std::fprintf(stderr, "page call dropped: %s\n", inbound.dropped_why);
        park_reply(std::move(slot));
        return;
    }
    PageMessage& parsed = *inbound.message;
    IncomingCall incoming;
    incoming.origin = std::move(parsed.origin);
    incoming.key = std::move(parsed.key);
    incoming.too_deep = parsed.call.too_deep;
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
