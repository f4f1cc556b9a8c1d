// JSON value type used by the framework's public API.
#pragma once
#include <nlohmann/json.hpp>

namespace tressal {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
}  // namespace tressal
