// The few things a test build of the program does differently. The product
// build links variant_product.cpp; the end-to-end test build links its own.
#pragma once

#include <plat/result.hpp>
#include <tressal/config.hpp>

#include <optional>
#include <string>

namespace fenwo::config {
struct LocalAssetTable;
}

namespace fenwo::variant {

// A start page to load instead of the compiled-in one; none in the product.
std::optional<std::string> start_url_override();

// Builds the application context from the asset table.
plat::Result<tressal::AppContext> build_context(const config::LocalAssetTable& table);

}  // namespace fenwo::variant
