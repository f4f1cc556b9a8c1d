// Test build of the program: the start page, extra local pages and a failing
// context build come from the environment, for end-to-end tests only.
#include "src/lib/variant.hpp"

#include "config/app_context.hpp"

#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <thread>
#include <fstream>
#include <iterator>

namespace fenwo::variant {

namespace {

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Serves files of a test folder on the local origin, after the compiled-in
// assets.
class OverlayAssets final : public tressal::AssetProvider {
public:
    OverlayAssets(std::unique_ptr<tressal::AssetProvider> inner, std::string dir)
        : m_inner(std::move(inner)), m_dir(std::move(dir)) {}

    std::optional<std::vector<std::uint8_t>> get_asset(std::string_view key) const override {
        if (auto bytes = m_inner->get_asset(key))
            return bytes;
        if (key.find("..") != std::string_view::npos)
            return std::nullopt;
        std::ifstream file(m_dir + std::string(key), std::ios::binary);
        if (!file)
            return std::nullopt;
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
    }
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override {
        return m_inner->list_assets();
    }
    std::vector<std::string> asset_policy_hashes(std::string_view page) const override {
        return m_inner->asset_policy_hashes(page);
    }

private:
    std::unique_ptr<tressal::AssetProvider> m_inner;
    std::string m_dir;
};

// SIGHUP hides the main window, so tests can see what a hand-over does to
// a hidden window. Blocked before main() so that every thread inherits it.
const bool sighup_blocked = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return true;
}();

}  // namespace

void main_window_ready(const std::shared_ptr<tressal::Window>& window) {
    std::weak_ptr<tressal::Window> weak = window;
    std::thread([weak] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0)
                return;
            auto main = weak.lock();
            if (!main || !main->hide())
                return;
        }
    }).detach();
}

std::optional<std::string> start_url_override() {
    if (const char* url = env("FENWO_TEST_START_URL"))
        return std::string(url);
    return std::nullopt;
}

plat::Result<tressal::AppContext> build_context(const config::LocalAssetTable& table) {
    if (env("FENWO_TEST_FAIL_CONTEXT"))
        return plat::make_error("context build failed on purpose (test build)");
    auto context = PLAT_TRY(config::build_app_context(table));
    if (const char* dir = env("FENWO_TEST_ASSET_DIR"))
        context.assets = std::make_unique<OverlayAssets>(std::move(context.assets), dir);
    return context;
}

}  // namespace fenwo::variant
