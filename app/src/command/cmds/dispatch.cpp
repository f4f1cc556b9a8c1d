// The program's page-command handler: recognises its six commands by exact
// name, answers the quick ones at once and hands the long ones to the runtime.
#include "commands.hpp"

#include <exception>
#include <string>
#include <string_view>

namespace fenwo::cmds {

namespace {

enum class Command { None, OpenUrl, FindPort, RunCommand, GetExeDir, GetEnvVar, DownloadFile };

// Exact match, letter case included: the length picks the candidates, then
// the bytes must all agree.
Command match_command(std::string_view name) {
    switch (name.size()) {
    case 8:
        if (name == "open_url")
            return Command::OpenUrl;
        break;
    case 9:
        if (name == "find_port")
            return Command::FindPort;
        break;
    case 11:
        if (name == "run_command")
            return Command::RunCommand;
        if (name == "get_exe_dir")
            return Command::GetExeDir;
        if (name == "get_env_var")
            return Command::GetEnvVar;
        break;
    case 13:
        if (name == "download_file")
            return Command::DownloadFile;
        break;
    default:
        break;
    }
    return Command::None;
}

void reply_text(const tressal::CommandCall& call, const plat::Result<std::string>& result) {
    if (result)
        tressal::reply_to_call(call, tressal::CommandReply::success(tressal::to_json_value(result.value())));
    else
        tressal::reply_to_call(call, tressal::CommandReply::failure(result.error().message));
}

using TaskFunction = void (*)(tressal::CommandCall);

// The task owns the whole call from here on and replies when its work ends.
// Should it throw instead, or find no thread to run on, the call is still
// rejected once, with that text.
void start_task(TaskFunction run, tressal::CommandCall call) {
    auto reject = [responder = call.responder, reply_command = call.reply_command, callback = call.callback,
                   error = call.error](const std::string& text) {
        if (responder)
            responder->respond(reply_command, callback, error, tressal::CommandReply::failure(text));
    };
    auto started = tressal::spawn_command_task([run, reject, call = std::move(call)]() mutable {
        try {
            run(std::move(call));
        } catch (const std::exception& e) {
            reject(e.what());
        } catch (...) {
            reject("the command failed unexpectedly");
        }
    });
    if (!started)
        reject(started.error().message);
}

}  // namespace

bool on_page_command(tressal::CommandCall call) { return dispatch_command(std::move(call)); }

bool dispatch_command(tressal::CommandCall call) {
    switch (match_command(call.command)) {
    case Command::None:
        return false;  // the framework answers "not found"
    case Command::FindPort: {
        auto port = find_port();
        if (port)
            tressal::reply_to_call(call, tressal::CommandReply::success(std::to_string(port.value())));
        else
            tressal::reply_to_call(call, tressal::CommandReply::failure(port.error().message));
        return true;
    }
    case Command::GetExeDir:
        reply_text(call, get_exe_dir());
        return true;
    case Command::GetEnvVar: {
        auto name = tressal::take_string_arg(call, "get_env_var", "name");
        if (!name) {
            tressal::reply_to_call(call, tressal::CommandReply::failure(name.error().message));
            return true;
        }
        reply_text(call, get_env_var(std::move(name).value()));
        return true;
    }
    case Command::OpenUrl:
        start_task(&open_url, std::move(call));
        return true;
    case Command::RunCommand:
        start_task(&run_command, std::move(call));
        return true;
    case Command::DownloadFile:
        start_task(&download_file, std::move(call));
        return true;
    }
    return false;
}

}  // namespace fenwo::cmds
