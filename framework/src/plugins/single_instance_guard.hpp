// The single-instance guard behind the plugin: the start-up check, the
// hand-over endpoint's accepting thread, and the exit step.
#pragma once

#include <tressal/single_instance.hpp>

#include <plat/instance_lock.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tressal::single_instance::detail {

// Names of the per-user objects: the identifier followed by these.
inline constexpr std::string_view lock_suffix = "-sim";
inline constexpr std::string_view endpoint_suffix = "-sic";

// Wire form: tag and text length as little-endian 32-bit numbers, then the
// text. The running copy answers with one byte once the hand-over is handled.
inline constexpr std::size_t frame_header_size = 8;
inline constexpr std::uint32_t max_text_size = 16u << 20;
inline constexpr char ack_byte = 1;

std::string encode_frame(const SecondInstanceMessage& message);

// Sends one message and waits for the answer. True when it was answered,
// false when the running copy closed without answering.
plat::Result<bool> send_message(plat::LocalStream& stream, const SecondInstanceMessage& message);

enum class Role {
    Unchecked,   // the start-up check has not run
    First,       // holds the lock (and the endpoint, unless it could not be opened)
    Ordinary,    // the lock is held by another copy without a reachable endpoint
    HandedOver,  // handed over to the running copy; the process must end
};

// Owned by the plugin and kept as the app's state. The start-up and exit
// steps run on the main thread; hand-overs are read on a thread of the
// guard's own and handled on the main thread.
class Guard {
public:
    explicit Guard(SecondInstanceCallback callback);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // The start-up check for app->config().identifier. Runs once; later
    // calls return the role found.
    Role start(const AppHandle& app, const std::vector<std::string>& args, const std::optional<std::string>& cwd);

    // Stops accepting, removes the endpoint, releases the lock. Idempotent.
    void stop();

    Role role() const { return m_role.load(); }
    bool has_endpoint() const { return m_listener != nullptr; }

private:
    void accept_loop();
    void serve(plat::LocalStream stream);

    SecondInstanceCallback m_callback;
    std::weak_ptr<App> m_app;
    std::atomic<Role> m_role{Role::Unchecked};
    std::optional<plat::InstanceDir> m_dir;
    plat::InstanceLock m_lock;
    std::unique_ptr<plat::LocalListener> m_listener;
    std::thread m_thread;
};

}  // namespace tressal::single_instance::detail
