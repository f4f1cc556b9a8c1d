// Page calls as the gate hands them on: the call record, its single-use
// reply channel, argument reading and reply encoding.
#pragma once

#include <plat/result.hpp>
#include <tressal/acl/acl.hpp>
#include <tressal/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tressal {

class App;
class Window;
using AppHandle = std::shared_ptr<App>;

using Bytes = std::vector<std::uint8_t>;
using Payload = std::variant<Json, Bytes>;

// The answer to one call: a JSON text on success, or the JSON value the page's
// call is rejected with.
struct CommandReply {
    bool ok = true;
    std::string json;

    static CommandReply success(std::string json_text) { return {true, std::move(json_text)}; }
    // A failure whose value is the JSON string of `text`.
    static CommandReply failure(std::string_view text);
};

// Single-use reply channel. Safe to use from any thread; the first reply wins,
// later ones are refused.
class Responder {
public:
    using Sink = std::function<void(std::string_view reply_command, std::uint32_t callback, std::uint32_t error,
                                    const CommandReply&)>;
    explicit Responder(Sink sink) : m_sink(std::move(sink)) {}
    // False when the call was already answered.
    bool respond(std::string_view reply_command, std::uint32_t callback, std::uint32_t error, const CommandReply& reply);
    bool answered() const;

private:
    mutable std::mutex m_mutex;
    Sink m_sink;
};

struct CommandCall {
    std::shared_ptr<Window> webview;  // the calling window and its web view
    std::string command;
    Payload payload;
    std::shared_ptr<Responder> responder;
    std::string reply_command;
    std::uint32_t callback = 0;
    std::uint32_t error = 0;
    std::optional<std::vector<const acl::CommandGrant*>> grants;
    std::map<std::string, std::string> headers;
};

// The program's command handler: true when it took the call (and answers it,
// now or from a task), false to decline ("not found").
using CommandHandler = std::function<bool(CommandCall)>;

// The argument error a page receives: "invalid args `key` for command
// `name`: " + detail.
plat::Error argument_error(std::string_view command, std::string_view key, std::string_view detail);

// Reads a string argument; the error is the full text a page receives:
// "invalid args `key` for command `name`: <detail>".
plat::Result<std::string> take_string_arg(const CommandCall& call, std::string_view command, std::string_view key);

// The application handle of the calling web view; never fails.
AppHandle take_app_handle_arg(const CommandCall& call);

// JSON text of a string: ", \ escaped; \b \t \n \f \r; other controls as
// \u00xx; everything else, non-ASCII included, as UTF-8.
std::string to_json_value(std::string_view text);

// Sends the reply; the responder is used up.
void reply_to_call(const CommandCall& call, const CommandReply& reply);

// Starts a detached task on the shared runtime. When no thread can be started
// for it, fails with the system's text and destroys `task` unrun: the caller
// still owes the call its answer.
plat::Result<void> spawn_command_task(std::function<void()> task);

}  // namespace tressal
