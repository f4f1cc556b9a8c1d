/*
 * Turns the page commands listen, unlisten, emit and emit_to into calls on the webview or app,
 * reading the event name, payload and target from the call's JSON object and answering each with a
 * success or failure reply.
 */
#include "core/event_plugin.hpp"

namespace tressal {

namespace {

// Null when the payload isn't a JSON object or lacks the key; otherwise points into the call's
// payload.
const Json* member(const CommandCall& call, const char* key) {
    const Json* payload = std::get_if<Json>(&call.payload);
    if (!payload || !payload->is_object())
        return nullptr;
    auto it = payload->find(key);
    return it == payload->end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const CommandCall& call, const char* key) {
    const Json* value = member(call, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::string payload_json(const CommandCall& call) {
    const Json* value = member(call, "payload");
    // Compact form; invalid UTF-8 is replaced; a missing payload becomes null.
    return value ? value->dump(-1, ' ', false, Json::error_handler_t::replace) : "null";
}

class EventPlugin final : public Plugin {
public:
    std::string_view name() const override { return "event"; }

    bool on_command(const AppHandle& app, CommandCall& call) override {
        // Keeps what follows the first '|': 'x|emit' gives 'emit'; with no '|', npos + 1 wraps to
        // 0 and the whole string stays.
        std::string_view command = std::string_view(call.command).substr(call.command.find('|') + 1);
        auto event = string_member(call, "event");
        // Checked before matching the command, so any command without a string event gets a
        // failure and counts as handled.
        if (!event) {
            reply_to_call(call, CommandReply::failure("invalid args `event` for command `" + std::string(command) +
                                                      "`: missing or not a string"));
            return true;
        }
        if (command == "listen" || command == "unlisten") {
            if (call.webview)
                call.webview->set_page_listening(*event, command == "listen");
            reply_to_call(call, CommandReply::success("null"));
            return true;
        }
        if (command == "emit") {
            auto result = app->emit_to_all(*event, payload_json(call));
            reply_to_call(call, result ? CommandReply::success("null") : CommandReply::failure(result.error().message));
            return true;
        }
        if (command == "emit_to") {
            const Json* target = member(call, "target");
            std::string label;
            // A string target or an object's string label; otherwise the label stays empty.
            if (target && target->is_string())
                label = target->get<std::string>();
            else if (target && target->is_object() && target->contains("label") && (*target)["label"].is_string())
                label = (*target)["label"].get<std::string>();
            auto result = app->emit_to(label, *event, payload_json(call));
            reply_to_call(call, result ? CommandReply::success("null") : CommandReply::failure(result.error().message));
            return true;
        }
        return false;
    }
};

}  // namespace

std::unique_ptr<Plugin> event_plugin() { return std::make_unique<EventPlugin>(); }

}  // namespace tressal
