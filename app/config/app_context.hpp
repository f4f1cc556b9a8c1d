// The compiled-in application context that the framework starts from.
#pragma once

#include "config/local_assets.hpp"

#include <plat/result.hpp>
#include <tressal/config.hpp>

#include <string_view>

namespace fenwo::config {

// The bundle identifier: names the app-data folder and the single-instance
// guard's objects.
inline constexpr std::string_view bundle_identifier = "com.larkspire.fenwo.desktop";

// Builds the whole AppContext from compiled-in constants: configuration,
// package metadata, default window icon, permission authority, and a heap copy
// of `table` behind the asset provider. Reads no file, clock or environment,
// so every call gives an equal context. Runs on the configuration thread (any
// thread may call it); the caller owns the result. An error (a constant that
// fails to parse) is meant to be fatal.
plat::Result<tressal::AppContext> build_app_context(const LocalAssetTable& table);

}  // namespace fenwo::config
