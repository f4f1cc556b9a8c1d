#include "plugins/single_instance_guard.hpp"
#include "plugins/single_instance_frame_posix.hpp"

#include <plat/instance_lock.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

namespace tressal::single_instance::detail {

namespace {

// A connected peer gets this long to send its whole message.
constexpr std::chrono::milliseconds read_timeout{2000};

void report(const std::string& text) { std::fprintf(stderr, "single-instance: %s\n", text.c_str()); }

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint32_t get_u32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::string encode_frame(const SecondInstanceMessage& message) {
    std::string frame;
    frame.reserve(frame_header_size + message.text.size());
    put_u32(frame, message.tag);
    put_u32(frame, static_cast<std::uint32_t>(message.text.size()));
    frame += message.text;
    return frame;
}

plat::Result<bool> send_message(plat::LocalStream& stream, const SecondInstanceMessage& message) {
    if (message.text.size() > max_text_size)
        return plat::make_error("hand-over message too long");
    PLAT_TRY(stream.write_all(encode_frame(message)));
    char answer = 0;
    std::size_t n = PLAT_TRY(stream.read_some(&answer, 1));
    return n == 1 && answer == ack_byte;
}

// The lock, the endpoint and the thread that accepts hand-overs on it.
struct Guard::Native {
    explicit Native(SecondInstanceCallback callback) : m_callback(std::move(callback)) {}

    void accept_loop();
    void serve(plat::LocalStream stream);

    SecondInstanceCallback m_callback;
    std::weak_ptr<App> m_app;
    std::optional<plat::InstanceDir> m_dir;
    plat::InstanceLock m_lock;
    std::unique_ptr<plat::LocalListener> m_listener;
    std::thread m_thread;
};

Guard::Guard(SecondInstanceCallback callback) : m_callback(std::move(callback)) {}

Guard::~Guard() { stop(); }

bool Guard::has_endpoint() const { return m_native && m_native->m_listener != nullptr; }

Role Guard::start(const AppHandle& app, const std::vector<std::string>& args, const std::optional<std::string>& cwd) {
    if (role() != Role::Unchecked)
        return role();
    m_native = std::make_unique<Native>(m_callback);
    Native& n = *m_native;
    n.m_app = app;
    const std::string& identifier = app->config().identifier;

    // Without a private folder there is no safe place for the lock or the
    // endpoint: the program still runs, unguarded.
    auto dir = plat::InstanceDir::open_for(identifier);
    if (!dir) {
        report(dir.error().message);
        m_role = Role::Ordinary;
        return role();
    }
    n.m_dir.emplace(std::move(dir).value());

    auto lock = plat::InstanceLock::try_acquire(*n.m_dir, identifier + std::string(lock_suffix));
    if (!lock) {
        report(lock.error().message);
        m_role = Role::Ordinary;
        return role();
    }

    if (lock->has_value()) {
        n.m_lock = std::move(**lock);
        m_role = Role::First;
        auto listener = plat::LocalListener::bind(*n.m_dir, identifier + std::string(endpoint_suffix));
        if (!listener) {
            // Still the first copy; later launches will run as ordinary copies.
            report(listener.error().message);
            return role();
        }
        n.m_listener = std::move(listener).value();
        n.m_thread = std::thread([&n] { n.accept_loop(); });
        return role();
    }

    auto stream = plat::LocalStream::connect(*n.m_dir, identifier + std::string(endpoint_suffix));
    if (!stream) {
        // The lock's holder has no endpoint (yet): run as a full copy.
        m_role = Role::Ordinary;
        return role();
    }
    // Whatever the running copy makes of it, this copy is done.
    if (auto sent = send_message(*stream, build_second_instance_message(cwd, args)); !sent)
        report(sent.error().message);
    m_role = Role::HandedOver;
    return role();
}

void Guard::stop() {
    if (!m_native)
        return;
    Native& n = *m_native;
    if (n.m_listener) {
        n.m_listener->stop();
        if (n.m_thread.joinable())
            n.m_thread.join();
        // Removed while the lock is still ours, so a new first copy's socket is never hit.
        n.m_listener->close();
        n.m_listener.reset();
    }
    n.m_lock.release();
    n.m_dir.reset();
}

void Guard::Native::accept_loop() {
    for (;;) {
        auto next = m_listener->accept();
        if (!next) {
            report(next.error().message);
            return;
        }
        if (!next->has_value())
            return;
        serve(std::move(**next));
    }
}

void Guard::Native::serve(plat::LocalStream stream) {
    auto peer = stream.peer_credentials();
    if (!peer) {
        report(peer.error().message);
        return;
    }
    if (peer->uid != plat::current_user_id()) {
        report("refused a hand-over from user " + std::to_string(peer->uid));
        return;
    }
    if (!stream.set_read_timeout(read_timeout))
        return;
    unsigned char header[frame_header_size];
    if (!stream.read_exact(header, sizeof header))
        return;
    std::uint32_t tag = get_u32(header);
    std::uint32_t size = get_u32(header + 4);
    if (size > max_text_size) {
        report("refused a hand-over of " + std::to_string(size) + " bytes");
        return;
    }
    std::string text(size, '\0');
    if (!stream.read_exact(text.data(), text.size()))
        return;
    if (tag != second_instance_tag) {
        [[maybe_unused]] auto answered = stream.write_all(std::string_view(&ack_byte, 1));
        return;
    }
    AppHandle app = m_app.lock();
    if (!app)
        return;
    auto shared_stream = std::make_shared<plat::LocalStream>(std::move(stream));
    // The answer goes out only after the callback has run, so the later copy
    // ends only once the hand-over was handled. A task that never runs closes
    // the stream when dropped, which also releases the later copy.
    app->post_to_main([app, callback = m_callback, shared_stream,
                       hand_over = parse_second_instance_text(text)]() mutable {
        if (callback)
            callback(app, std::move(hand_over.args), std::move(hand_over.cwd));
        [[maybe_unused]] auto answered = shared_stream->write_all(std::string_view(&ack_byte, 1));
    });
}

}  // namespace tressal::single_instance::detail
