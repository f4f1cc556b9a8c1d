// Helpers for the store tests: an application without a window system, and
// the shared folder and file helpers.
#pragma once

#include "test_support.hpp"

#include <tressal/app.hpp>

#include <string>

namespace fenwo_test {

// An application with no event loop: everything runs on the calling thread.
class HeadlessApp final : public tressal::App {
public:
    explicit HeadlessApp(std::string identifier) : App(make_context(std::move(identifier))) {}
    bool post_to_main(std::function<void()>) override { return false; }
    bool on_main_thread() const override { return true; }

private:
    static tressal::AppContext make_context(std::string identifier) {
        tressal::AppContext context;
        context.config.identifier = std::move(identifier);
        return context;
    }
};

}  // namespace fenwo_test
