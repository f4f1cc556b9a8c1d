// open_url: hands the page's text to the desktop's default handler.
#include "commands.hpp"

#include <plat/process.hpp>

namespace fenwo::cmds {

// Runs on a runtime worker; owns the call and replies once. The text is passed
// to the launcher as one argument, never through a shell, and is not checked:
// whatever the handler makes of it is its own business.
void open_url(tressal::CommandCall call) {
    // The application handle is part of the command's arguments but unused.
    (void)tressal::take_app_handle_arg(call);
    plat::Result<std::string> url = tressal::take_string_arg(call, "open_url", "url");
    if (!url) {
        tressal::reply_to_call(call, tressal::CommandReply::failure(url.error().message));
        return;
    }
    plat::Result<void> opened = plat::open_with_default_handler(url.value());
    if (!opened) {
        tressal::reply_to_call(call, tressal::CommandReply::failure(opened.error().message));
        return;
    }
    tressal::reply_to_call(call, tressal::CommandReply::success("null"));
}

}  // namespace fenwo::cmds
