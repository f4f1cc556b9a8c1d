// The single-instance guard behind the plugin: the start-up check and the
// exit step. Each OS has its own form (single_instance_guard_<os>.cpp); the
// plugin sees only this.
#pragma once

#include <tressal/single_instance.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tressal::single_instance::detail {

// Names of the per-user objects: the identifier followed by these. The lock
// (a named mutex on Windows), the hand-over endpoint (the hand-over window's
// class on Windows) and the hand-over window's title.
inline constexpr std::string_view lock_suffix = "-sim";
inline constexpr std::string_view endpoint_suffix = "-sic";
inline constexpr std::string_view window_title_suffix = "-siw";

enum class Role {
    Unchecked,   // the start-up check has not run
    First,       // holds the lock (and the endpoint, unless it could not be opened)
    Ordinary,    // the lock is held by another copy without a reachable endpoint
    HandedOver,  // handed over to the running copy; the process must end
};

// Owned by the plugin and kept as the app's state. The start-up and exit
// steps run on the main thread; hand-overs reach the callback on the main
// thread.
class Guard {
public:
    explicit Guard(SecondInstanceCallback callback);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // The start-up check for app->config().identifier. Runs once; later
    // calls return the role found.
    Role start(const AppHandle& app, const std::vector<std::string>& args, const std::optional<std::string>& cwd);

    // Closes the endpoint and releases the lock. Idempotent.
    void stop();

    Role role() const { return m_role.load(); }
    bool has_endpoint() const;

private:
    struct Native;  // what the OS form holds

    SecondInstanceCallback m_callback;
    std::atomic<Role> m_role{Role::Unchecked};
    std::unique_ptr<Native> m_native;
};

}  // namespace tressal::single_instance::detail
