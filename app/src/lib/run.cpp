#include "src/lib/run.hpp"

#include "config/local_assets.hpp"
#include "src/command/cmds/commands.hpp"
#include "src/lib/variant.hpp"
#include "src/utils/init/main_window.hpp"
#include "src/utils/init/second_instance.hpp"

#include <plat/os.hpp>
#include <tressal/runtime.hpp>
#include <tressal/single_instance.hpp>
#include <tressal/store.hpp>

#include <cstdio>
#include <optional>
#include <string>

namespace fenwo {

namespace {

constexpr std::size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;
// Linux keeps 15 bytes of a thread's name.
constexpr std::string_view CONFIG_THREAD_NAME = "app-context-gen";

void report(std::string_view thread, std::string_view message, const std::source_location& where) {
    std::fprintf(stderr, "thread '%.*s' failed at %s:%u:\n%.*s\n", static_cast<int>(thread.size()), thread.data(),
                 where.file_name(), static_cast<unsigned>(where.line()), static_cast<int>(message.size()),
                 message.data());
}

}  // namespace

[[noreturn]] void fatal(std::string_view message, std::source_location where) {
    report("main", message, where);
    plat::exit_process(101);
}

plat::Result<tressal::Menu> build_app_menu(const tressal::AppHandle& app) { return tressal::make_menu(app, {}); }

plat::Result<void> setup_app(const tressal::AppHandle& app) {
    auto result = tressal::block_on_async_runtime([&] { return init_main_window(app); });
    if (!result)
        fatal("the main window could not be created: " + result.error().message);
    return {};
}

void run() {
    tressal::AppBuilder builder;
    builder.menu(build_app_menu);
    builder.plugin(tressal::store::store_plugin());
    builder.plugin(tressal::single_instance::single_instance_plugin(on_second_instance));
    if (auto late = variant::late_plugin())
        builder.plugin(std::move(late));
    builder.invoke_handler(cmds::on_page_command);
    builder.setup(setup_app);

    config::LocalAssetTable table = config::make_local_asset_table();
    std::optional<tressal::AppContext> context;
    auto where = std::source_location::current();
    auto thread = plat::spawn_thread_with_stack(CONFIG_THREAD_NAME, CONFIG_THREAD_STACK,
                                                [&context, &where, table = std::move(table)] {
                                                    auto built = variant::build_context(table);
                                                    if (!built) {
                                                        report(CONFIG_THREAD_NAME, built.error().message, where);
                                                        return;
                                                    }
                                                    context = std::move(built).value();
                                                });
    if (!thread)
        fatal("unable to create thread with 8MiB stack: " + thread.error().message);
    thread->join();
    if (!context) {
        std::fputs("the generated application context failed during its creation\n", stderr);
        plat::exit_process(101);
    }

    auto result = tressal::run_app(std::move(builder), std::move(*context));
    if (!result)
        fatal("error while running the application: " + result.error().message);
}

}  // namespace fenwo
