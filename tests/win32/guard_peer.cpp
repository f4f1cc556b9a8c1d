// fenwo-guard-peer: the program's single-instance guard as the program runs
// it (the bundle identifier's names, inside run_app on the Win32 event loop),
// with a callback that prints each hand-over instead of focusing a window.
//
// First copy: prints {"cwd": "...", "args": [...]} on standard output for
// each hand-over, flushed, until a WM_CLOSE to its hand-over window or to its
// stand-in main window ends it (exit code 0) or it is killed. Second copy: hands over and exits 0. Ordinary copy: runs like a
// first copy without a hand-over window. Standard error gets one line with
// the role found once the event loop is about to serve messages, and one
// when the exit notification has come, saying what the guard left behind.
#include "config/app_context.hpp"
#include "plugins/single_instance_guard.hpp"
#include "win32/wide.hpp"
#include "win32/win32_app.hpp"

#include <tressal/single_instance.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

namespace si = tressal::single_instance;

void print_hand_over(const tressal::AppHandle&, std::vector<std::string> args, std::string cwd) {
    std::string line = "{\"cwd\": " + nlohmann::json(cwd).dump() + ", \"args\": [";
    for (std::size_t i = 0; i < args.size(); ++i)
        line += (i > 0 ? ", " : "") + nlohmann::json(args[i]).dump();
    line += "]}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Stands in for the program's main window: closing it ends the event loop,
// as closing the last window does in the program.
LRESULT CALLBACK stand_in_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    if (message == WM_CLOSE) {
        if (auto* app = reinterpret_cast<tressal::win32::Win32App*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
            app->quit();
        DestroyWindow(window);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Added after the guard, so its exit hook runs after the guard's exit step.
class ExitReport final : public tressal::Plugin {
public:
    std::string_view name() const override { return "exit-report"; }
    void on_exit(const tressal::AppHandle& app) override {
        const std::string& id = app->config().identifier;
        const std::wstring class_name = plat::win32::to_wide(id + std::string(si::detail::endpoint_suffix));
        const std::wstring title = plat::win32::to_wide(id + std::string(si::detail::window_title_suffix));
        const std::wstring mutex_name = plat::win32::to_wide(id + std::string(si::detail::lock_suffix));
        bool window_gone = FindWindowW(class_name.c_str(), title.c_str()) == nullptr;
        HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
        bool mutex_free = mutex && GetLastError() != ERROR_ALREADY_EXISTS;
        if (mutex)
            CloseHandle(mutex);
        std::fprintf(stderr, "exit %s %s\n", window_gone ? "window-gone" : "window-left",
                     mutex_free ? "mutex-free" : "mutex-held");
        std::fflush(stderr);
    }
};

// Other programs find only the hand-over window by its names: a WM_CLOSE to
// it, sent or posted, ends the peer too. The default procedure destroys that
// window first; the guard's exit step then finds nothing left to destroy.
tressal::win32::Win32App* g_app = nullptr;

void quit_on_close_of_hand_over_window(HWND window, UINT message) {
    if (message != WM_CLOSE || !g_app)
        return;
    wchar_t name[128] = {};
    GetClassNameW(window, name, 128);
    const std::wstring hand_over_class =
        plat::win32::to_wide(std::string(fenwo::config::bundle_identifier) + std::string(si::detail::endpoint_suffix));
    if (hand_over_class == name)
        g_app->quit();
}

LRESULT CALLBACK on_sent_message(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION) {
        const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lparam);
        quit_on_close_of_hand_over_window(sent->hwnd, sent->message);
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

LRESULT CALLBACK on_posted_message(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION && wparam == PM_REMOVE) {
        const auto* posted = reinterpret_cast<const MSG*>(lparam);
        quit_on_close_of_hand_over_window(posted->hwnd, posted->message);
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

plat::Result<void> setup(const tressal::AppHandle& app) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &stand_in_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"fenwo-guard-peer";
    if (!RegisterClassExW(&window_class))
        return plat::make_error("cannot register the stand-in window class");
    auto* win32_app = static_cast<tressal::win32::Win32App*>(app.get());
    g_app = win32_app;
    SetWindowsHookExW(WH_CALLWNDPROC, &on_sent_message, nullptr, GetCurrentThreadId());
    SetWindowsHookExW(WH_GETMESSAGE, &on_posted_message, nullptr, GetCurrentThreadId());
    if (!CreateWindowExW(WS_EX_TOOLWINDOW, L"fenwo-guard-peer", L"fenwo-guard-peer", WS_POPUP, 0, 0, 0, 0, nullptr,
                         nullptr, window_class.hInstance, win32_app))
        return plat::make_error("cannot create the stand-in window");

    const char* role = "unchecked";
    if (auto* guard = app->state<si::detail::Guard>()) {
        switch (guard->role()) {
        case si::detail::Role::First:
            role = guard->has_endpoint() ? "first" : "first-without-window";
            break;
        case si::detail::Role::Ordinary:
            role = "ordinary";
            break;
        default:
            break;
        }
    }
    std::fprintf(stderr, "role %s\n", role);
    std::fflush(stderr);
    return {};
}

}  // namespace

int main() {
    tressal::AppContext context;
    context.config.identifier = std::string(fenwo::config::bundle_identifier);
    tressal::AppBuilder builder;
    builder.plugin(si::single_instance_plugin(print_hand_over));
    builder.plugin(std::make_unique<ExitReport>());
    builder.setup(setup);
    auto result = tressal::run_app(std::move(builder), std::move(context));
    std::fprintf(stderr, "error while running the application: %s\n",
                 result ? "returned" : result.error().message.c_str());
    return 101;
}
