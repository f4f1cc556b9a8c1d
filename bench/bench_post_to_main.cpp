// Cost of handing tasks from a worker to the main thread: the application's
// post_to_main (one queue drained by one source of the loop) against GLib's
// invoke, which allocates and attaches a source for every task.
#include "gtk/gtk_backend.hpp"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

// Runs a main loop on this thread and, once it runs, posts `count` tasks from
// a worker; returns when all of them have run. The worker starts only inside
// the loop, so GLib's invoke never finds the context free and runs inline.
template <typename Post>
void round_trip(int count, Post post) {
    struct Round {
        int count;
        Post* post;
        GMainLoop* loop;
        int ran = 0;  // main thread only
        std::thread worker;
    } round{count, &post, g_main_loop_new(nullptr, FALSE)};
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* r = static_cast<Round*>(data);
            r->worker = std::thread([r] {
                for (int i = 0; i < r->count; ++i)
                    (*r->post)([r] {
                        if (++r->ran == r->count)
                            g_main_loop_quit(r->loop);
                    });
            });
            return G_SOURCE_REMOVE;
        },
        &round, nullptr);
    g_main_loop_run(round.loop);
    round.worker.join();
    g_main_loop_unref(round.loop);
}

void BM_PostToMain(benchmark::State& state) {
    auto app = std::make_shared<tressal::gtk::GtkApp>(tressal::AppContext{});
    app->start_posted_tasks();
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state)
        round_trip(count, [&](std::function<void()> task) { app->post_to_main(std::move(task)); });
    state.SetItemsProcessed(state.iterations() * count);
    app->end_posted_tasks();
}
BENCHMARK(BM_PostToMain)->Arg(1)->Arg(1000)->UseRealTime();

void BM_GlibInvoke(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state)
        round_trip(count, [](std::function<void()> task) {
            g_main_context_invoke_full(
                nullptr, G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    (*static_cast<std::function<void()>*>(data))();
                    return G_SOURCE_REMOVE;
                },
                new std::function<void()>(std::move(task)),
                [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        });
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_GlibInvoke)->Arg(1)->Arg(1000)->UseRealTime();

}  // namespace
