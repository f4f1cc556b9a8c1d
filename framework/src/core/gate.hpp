// The page-call gate: decides whether a call from a page reaches a plugin or
// the program's handler. Toolkit-free so it can be tested without a display.
#pragma once

#include <tressal/app.hpp>
#include <tressal/ipc.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tressal {

// The local origin the framework serves its assets on.
inline constexpr std::string_view LOCAL_SCHEME = "tressal";
inline constexpr std::string_view LOCAL_HOST = "localhost";

// True when `origin` (as the engine reported it) is the local origin: scheme
// and host compared exactly, port ignored.
bool is_local_origin(std::string_view origin);

// True when a document loaded from `url` gets the local origin although its
// address is not on the local scheme: a blob URL made by a local document.
bool is_local_origin_blob(std::string_view url);

// For a local-origin address without a path ("tressal://localhost",
// "tressal://localhost?q"), the same address with the root path, which serves
// the same asset; nothing for any other address. Address patterns, which
// start their path with "/", cannot match the former.
std::optional<std::string> local_address_with_root_path(std::string_view url);

// `script` behind a guard that stops it before any of it runs in a document
// whose origin is the local origin (any port), whatever the document's
// address. Only for scripts run at document start: the guard trusts the
// origin it reads because no page script has run yet.
std::string outside_local_origin_only(std::string_view script);

// A random value made once per run; every call must carry it.
const std::string& invocation_key();

// Arguments may nest this many levels; deeper ones are refused where the call
// is read, before anything walks them.
inline constexpr std::size_t max_argument_depth = 512;

struct IncomingCall {
    std::string origin;  // the calling frame's origin, read where page script cannot reach
    std::string key;     // as the call carried it
    CommandCall call;    // name, payload, ids, responder, calling window
    bool too_deep = false;  // the arguments nested deeper than max_argument_depth
};

enum class GateOutcome {
    Dropped,   // no reply will ever be sent
    Answered,  // rejected by the gate, or answered/taken by a handler
};

struct GateTargets {
    const std::vector<std::unique_ptr<Plugin>>* plugins = nullptr;
    const CommandHandler* handler = nullptr;
};

enum class GateCheck {
    Pass,        // the rest of the call decides
    WrongKey,    // dropped unanswered
    NotAllowed,  // rejected: no grant admits the command for this caller
};

// What the gate will do with a call from its key, origin, command and window
// alone, before its arguments are read. Main thread.
GateCheck check_page_call_head(const AppHandle& app, std::string_view key, std::string_view origin,
                               const std::string& command, const std::string& window_label);

// Runs on the main thread for every call a page makes.
GateOutcome deliver_page_call(const AppHandle& app, const GateTargets& targets, IncomingCall incoming);

}  // namespace tressal
