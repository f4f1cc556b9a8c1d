// The three quick commands: one short system query each, run on the main
// thread by the dispatcher. Nothing is kept between calls.
#include "commands.hpp"
#include "quick.hpp"

#include <plat/env.hpp>
#include <plat/net.hpp>
#include <plat/os.hpp>
#include <plat/paths.hpp>

namespace fenwo::cmds {

plat::Result<std::string> exe_dir_of(std::string_view exe_path) { return plat::exe_folder_of(exe_path); }

plat::Result<std::string> get_exe_dir() {
    auto path = plat::current_exe_path();
    if (!path)
        return plat::make_error("cannot read the executable's path: " + path.error().message);
    return exe_dir_of(path.value());
}

plat::Result<std::string> get_env_var(std::string name) {
    plat::EnvLookup found = plat::read_env_var(name);
    switch (found.status) {
    case plat::EnvStatus::Present:
        return std::move(found.value);
    case plat::EnvStatus::NotUnicode:
        return plat::make_error("environment variable was not valid unicode: " + plat::quote_os_string(found.value));
    case plat::EnvStatus::NotPresent:
        break;
    }
    return plat::make_error("environment variable not found");
}

plat::Result<std::uint16_t> find_port() {
    // The socket lives only for this call: it is closed (by the listener's
    // destructor) before the port is handed back, so the port is free again.
    plat::TcpListener listener = PLAT_TRY(plat::bind_tcp_listener("127.0.0.1:0", 128));
    return listener.local_port();
}

}  // namespace fenwo::cmds
