// The few things a test build of the program does differently. The product
// build links variant_product.cpp; the end-to-end test build links its own.
#pragma once

#include <plat/result.hpp>
#include <tressal/app.hpp>
#include <tressal/config.hpp>
#include <tressal/window.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fenwo::config {
struct LocalAssetTable;
}

namespace fenwo::variant {

// A start page to load instead of the compiled-in one; none in the product.
std::optional<std::string> start_url_override();

// The page script to inject, given the compiled-in one; the product keeps
// it as it is.
std::string page_init_script(std::string_view compiled);

// A script to run in every document of the main frame after the page
// script, so a test can see what each document got; none in the product.
std::optional<std::string> probe_script();

// Called once the main window is shown; main thread.
void main_window_ready(const std::shared_ptr<tressal::Window>& window);

// A plugin to join after the single-instance guard; none in the product.
std::unique_ptr<tressal::Plugin> late_plugin();

// Builds the application context from the asset table.
plat::Result<tressal::AppContext> build_context(const config::LocalAssetTable& table);

}  // namespace fenwo::variant
