#include "src/utils/init/main_window.hpp"

#include "src/lib/variant.hpp"
#include "src/utils/init/texts.hpp"
#include "src/utils/init/window_state.hpp"

#include <tressal/store.hpp>

namespace fenwo {

plat::Result<void> init_main_window(const tressal::AppHandle& app) {
    auto config = PLAT_TRY(tressal::parse_window_config(MAIN_WINDOW_CONFIG));
    if (auto url = variant::start_url_override())
        config.url = *url;
    auto builder = PLAT_TRY(tressal::WindowBuilder::from_config(app, config));
    // The script brings in the analytics tag from outside; that must never
    // run with the local origin, whatever sends the main frame there.
    builder.add_init_script(variant::page_init_script(PAGE_INIT_SCRIPT), tressal::InitScriptScope::MainFrameNotLocal);
    if (auto probe = variant::probe_script())
        builder.add_init_script(std::move(*probe));
    auto window = PLAT_TRY(builder.build());

    auto store = PLAT_TRY(tressal::store::open_store(app, "app_data.json"));
    PLAT_TRY(restore_window_state(*window, config, [&](std::string_view key) {
        return tressal::store::store_get(store, key);
    }));

    window->add_event_listener(make_main_window_event_handler(window, store));
    PLAT_TRY(window->show());
    PLAT_TRY(window->focus());
    variant::main_window_ready(window);
    return {};
}

}  // namespace fenwo
