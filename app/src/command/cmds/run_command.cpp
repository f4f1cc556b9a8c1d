// run_command: runs one PowerShell command line and answers with its output.
#include "commands.hpp"

#include <plat/decode.hpp>
#include <plat/process.hpp>

namespace fenwo::cmds {

// Runs on a runtime worker; owns the call and replies once. Waits as long as
// the child runs: there is no time-out.
void run_command(tressal::CommandCall call) {
    plat::Result<std::string> text = tressal::take_string_arg(call, "run_command", "command");
    if (!text) {
        tressal::reply_to_call(call, tressal::CommandReply::failure(text.error().message));
        return;
    }
    plat::Result<plat::ProcessOutput> output = plat::run_process_capture(plat::powershell_command(text.value()));
    if (!output) {
        tressal::reply_to_call(call, tressal::CommandReply::failure(output.error().message));
        return;
    }
    // Only the exit code decides; the other stream is dropped. Nothing is trimmed.
    const plat::ProcessOutput& result = output.value();
    const bool succeeded = result.status.success();
    const std::string decoded = plat::decode_with_bom(succeeded ? result.stdout_bytes : result.stderr_bytes,
                                                      plat::console_output_encoding());
    if (succeeded)
        tressal::reply_to_call(call, tressal::CommandReply::success(tressal::to_json_value(decoded)));
    else
        tressal::reply_to_call(call, tressal::CommandReply::failure(decoded));
}

}  // namespace fenwo::cmds
