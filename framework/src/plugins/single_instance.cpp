/*
 * Plugin that runs the single-instance check at start-up: initialize creates the guard, stores it
 * as app state, and starts it with the command-line arguments and current folder; a launch handed
 * over to a running copy exits with status 0 before anything else opens, and on_exit stops the
 * guard.
 */
#include <tressal/single_instance.hpp>

#include "plugins/single_instance_guard.hpp"

#include <plat/cmdline.hpp>

#include <cstdio>
#include <cstdlib>

namespace tressal::single_instance {

namespace {

class SingleInstancePlugin final : public Plugin {
public:
    explicit SingleInstancePlugin(SecondInstanceCallback callback) : m_callback(std::move(callback)) {}

    std::string_view name() const override { return "single-instance"; }

    plat::Result<void> initialize(const AppHandle& app) override {
        m_guard = std::make_shared<detail::Guard>(m_callback);
        app->manage(m_guard);
        std::vector<std::string> args;
        // Failing to read the arguments is only reported; the check goes on with none.
        if (auto listed = plat::command_line_args())
            args = std::move(listed).value();
        else
            std::fprintf(stderr, "single-instance: %s\n", listed.error().message.c_str());
        if (m_guard->start(app, args, plat::current_dir_utf8()) == detail::Role::HandedOver) {
            // Nothing of the application runs yet: no window, no open store.
            std::fflush(nullptr);
            std::exit(0);
        }
        return {};
    }

    void on_exit(const AppHandle&) override {
        // Null when initialize never ran.
        if (m_guard)
            m_guard->stop();
    }

private:
    SecondInstanceCallback m_callback;
    std::shared_ptr<detail::Guard> m_guard;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback) {
    return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace tressal::single_instance
