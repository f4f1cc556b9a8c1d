/*
 * Loads libcurl.so.4 at run time and fills one process-wide CurlApi table by looking up each entry
 * point by name. std::call_once runs the load once, even when several threads call at the same
 * moment. Every later call returns the outcome of that first attempt. The table is handed out only
 * when the library opened and every name resolved; otherwise the result is null.
 */
#include "curl_api.hpp"

#include <dlfcn.h>
#include <mutex>

namespace plat {

const CurlApi* load_curl() {
    // These are set only inside call_once, and every caller reads them after it has returned, so
    // all callers see the finished values.
    static CurlApi api;
    static bool loaded = false;
    static std::once_flag once;
    std::call_once(once, [] {
        // RTLD_NOW resolves every symbol at open time, and RTLD_LOCAL keeps them out of the global
        // symbol scope. If the open fails, loaded stays false.
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return;
        bool complete = true;
        // Casts dlsym's void pointer to the slot's own function-pointer type. One missing name
        // turns complete false, but the remaining names are still bound.
        auto bind = [&](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(lib, name));
            complete = complete && slot != nullptr;
        };
        bind(api.global_init, "curl_global_init");
        bind(api.free, "curl_free");
        bind(api.easy_init, "curl_easy_init");
        bind(api.easy_cleanup, "curl_easy_cleanup");
        bind(api.easy_setopt, "curl_easy_setopt");
        bind(api.easy_getinfo, "curl_easy_getinfo");
        bind(api.easy_pause, "curl_easy_pause");
        bind(api.multi_init, "curl_multi_init");
        bind(api.multi_cleanup, "curl_multi_cleanup");
        bind(api.multi_add_handle, "curl_multi_add_handle");
        bind(api.multi_remove_handle, "curl_multi_remove_handle");
        bind(api.multi_perform, "curl_multi_perform");
        bind(api.multi_poll, "curl_multi_poll");
        bind(api.multi_info_read, "curl_multi_info_read");
        bind(api.slist_append, "curl_slist_append");
        bind(api.slist_free_all, "curl_slist_free_all");
        bind(api.url, "curl_url");
        bind(api.url_cleanup, "curl_url_cleanup");
        bind(api.url_get, "curl_url_get");
        bind(api.url_set, "curl_url_set");
        // The table counts as loaded only when all twenty names resolved.
        loaded = complete;
    });
    return loaded ? &api : nullptr;
}

}  // namespace plat
