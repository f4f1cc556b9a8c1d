// A small program the Windows tests start to look at the OS layer from
// outside: `fenwo-os-probe args` prints what command_line_args and
// current_dir_utf8 give (one hex-encoded text per line, so any byte survives);
// `fenwo-os-probe exit N TEXT` writes TEXT to stdout without a line break
// and ends through exit_process(N).
#include <plat/cmdline.hpp>
#include <plat/os.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string hex(const std::string& text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Must never print: exit_process runs no destructors.
struct Witness {
    ~Witness() { std::fputs("destructor ran", stdout); }
};
Witness witness;

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "args") {
        auto args = plat::command_line_args();
        if (!args) {
            std::printf("error %s\n", args.error().message.c_str());
            return 2;
        }
        auto cwd = plat::current_dir_utf8();
        std::printf("cwd %s\n", cwd ? hex(*cwd).c_str() : "none");
        for (const auto& arg : *args)
            std::printf("arg %s\n", hex(arg).c_str());
        std::fflush(stdout);
        plat::exit_process(0);
    }
    if (mode == "exit" && argc > 3) {
        std::fputs(argv[3], stdout);  // left in the buffer: exit_process flushes it
        plat::exit_process(std::atoi(argv[2]));
    }
    return 3;
}
