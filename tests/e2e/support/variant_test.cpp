// Test build of the program: the start page, extra local pages and a failing
// context build come from the environment, for end-to-end tests only.
#include "src/lib/variant.hpp"

#include "config/app_context.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>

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
        // A test's own index.html stands in for the compiled-in one, so a test
        // can see what runs at the bare origin.
        if (key == "/index.html")
            if (auto bytes = from_dir(key))
                return bytes;
        if (auto bytes = m_inner->get_asset(key))
            return bytes;
        if (key.find("..") != std::string_view::npos)
            return std::nullopt;
        return from_dir(key);
    }
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override {
        return m_inner->list_assets();
    }
    std::vector<std::string> asset_policy_hashes(std::string_view page) const override {
        return m_inner->asset_policy_hashes(page);
    }

private:
    std::optional<std::vector<std::uint8_t>> from_dir(std::string_view key) const {
        std::ifstream file(m_dir + std::string(key), std::ios::binary);
        if (!file)
            return std::nullopt;
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
    }

    std::unique_ptr<tressal::AssetProvider> m_inner;
    std::string m_dir;
};

// Holds start-up after the single-instance guard listens and before the
// event loop runs, until the test lets go: it opens the FIFO named by
// FENWO_TEST_HOLD_START (the test sees the hold when its own open of the
// write end succeeds) and reads until the test closes that end.
class HoldStart final : public tressal::Plugin {
public:
    explicit HoldStart(std::string fifo) : m_fifo(std::move(fifo)) {}

    std::string_view name() const override { return "test-hold-start"; }

    plat::Result<void> initialize(const tressal::AppHandle&) override {
        int fd = open(m_fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return plat::make_error("cannot open the hold FIFO " + m_fifo);
        char buffer[64];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0 || (n < 0 && errno == EINTR))
                continue;
            break;
        }
        close(fd);
        return {};
    }

private:
    std::string m_fifo;
};

// SIGHUP hides the main window, so tests can see what a hand-over does to a
// hidden window. The handler only writes to a pipe; a thread does the rest.
int hide_pipe[2] = {-1, -1};

void on_sighup(int) {
    char byte = 1;
    ssize_t ignored = write(hide_pipe[1], &byte, 1);
    (void)ignored;
}

}  // namespace

void main_window_ready(const std::shared_ptr<tressal::Window>& window) {
    if (pipe2(hide_pipe, O_CLOEXEC) != 0)
        return;
    std::weak_ptr<tressal::Window> weak = window;
    std::thread([weak] {
        char byte;
        while (read(hide_pipe[0], &byte, 1) == 1) {
            auto main = weak.lock();
            if (!main || !main->hide())
                return;
        }
    }).detach();
    struct sigaction action {};
    action.sa_handler = on_sighup;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
}

// FENWO_TEST_ANALYTICS_ORIGIN (scheme, host and port) stands in for the
// analytics tag's "https://" and host, so a loopback server can see who
// loads the tag.
std::string page_init_script(std::string_view compiled) {
    std::string text(compiled);
    const char* origin = env("FENWO_TEST_ANALYTICS_ORIGIN");
    auto path = text.find("/gtag/js?id=");
    auto start = path == std::string::npos ? std::string::npos : text.rfind("https://", path);
    if (origin && start != std::string::npos)
        text.replace(start, path - start, origin);
    return text;
}

// FENWO_TEST_PROBE_SCRIPT names a file whose text runs in every document of
// the main frame, whatever its origin.
std::optional<std::string> probe_script() {
    const char* path = env("FENWO_TEST_PROBE_SCRIPT");
    if (!path)
        return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::unique_ptr<tressal::Plugin> late_plugin() {
    if (const char* fifo = env("FENWO_TEST_HOLD_START"))
        return std::make_unique<HoldStart>(fifo);
    return nullptr;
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
