// Child processes: program lookup, runs with captured output, runs with no
// standard streams. Every call blocks its thread until the child has ended, so
// call from a worker thread, never the main thread.
#pragma once

#include <plat/decode.hpp>
#include <plat/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Where a bare program name is looked for.
enum class ProgramSearch {
    ExeDirThenPath,  // the running executable's folder, (Windows: the system
                     // folder, the Windows folder,) then PATH
    PathOnly,        // PATH only
};

// What to start: a program and its arguments. The environment and current
// folder are inherited from this process.
class ProcessCommand {
public:
    explicit ProcessCommand(std::string program, ProgramSearch search = ProgramSearch::ExeDirThenPath)
        : m_program(std::move(program)), m_search(search) {}

    ProcessCommand& arg(std::string value) {
        m_args.push_back(std::move(value));
        return *this;
    }

    const std::string& program() const { return m_program; }
    const std::vector<std::string>& args() const { return m_args; }
    ProgramSearch search() const { return m_search; }

    // The program and each argument in double quotes, separated by blanks, with
    // \" \\ and control characters escaped: "xdg-open" "https://x".
    std::string to_display() const;

private:
    std::string m_program;
    std::vector<std::string> m_args;
    ProgramSearch m_search;
};

// How a child ended: with an exit code, or killed by a signal.
struct ExitStatus {
    enum class Kind { Exited, Signaled };
    Kind kind = Kind::Exited;
    int value = 0;  // the exit code, or the signal number
    bool core_dumped = false;

    // True only for an exit with code 0; a signal death is a failure.
    bool success() const { return kind == Kind::Exited && value == 0; }
    // The exit code; a signal death reads as 128 + the signal number.
    std::uint32_t exit_code() const;
    // "exit status: 1" or "signal: 9 (SIGKILL)"; on Windows "exit code: 1".
    std::string to_text() const;
};

// What a finished child left behind.
struct ProcessOutput {
    ExitStatus status;
    std::vector<std::uint8_t> stdout_bytes;
    std::vector<std::uint8_t> stderr_bytes;
};

// Resolves a program name: a name holding a separator is used as given; a bare
// name (on Windows with ".exe" added when it has no extension) is searched as
// `search` says and must be an executable regular file. The error is
// "program not found". Any thread.
Result<std::string> find_program(std::string_view name, ProgramSearch search);

// Starts the command with standard output and standard error each on a new pipe
// and standard input inherited, reads both pipes to their end while waiting (so
// neither can fill up and stall the child), then reaps the child. The call ends
// only when every process holding the pipes has closed them. Errors: "nul byte
// found in provided data" (nothing started), "program not found", or the
// system's error text. A failed start leaves no process behind. Blocking.
Result<ProcessOutput> run_process_capture(const ProcessCommand& command);

// Starts the command with all three standard streams on the null device and
// waits for it to exit. Same errors as run_process_capture. Blocking.
Result<ExitStatus> run_process_silent(const ProcessCommand& command);

// Hands `target` to the desktop's default handler, never through a command
// interpreter: on Linux xdg-open TARGET as one argument, waiting for the
// launcher to exit; on Windows the shell's "open" verb with TARGET as the file.
// Errors: "nul byte found in provided data" (nothing started), those of
// run_process_silent, the system's error text, or for a launcher's non-zero
// exit "Launcher " + the launcher command + " failed with " + the exit status.
// Blocking.
Result<void> open_with_default_handler(std::string_view target);

// The PowerShell command for `text`: the PowerShell program ("pwsh" on Linux,
// "powershell" on Windows, looked up as ProgramSearch::ExeDirThenPath says),
// "-Command", and `text` as one argument.
ProcessCommand powershell_command(std::string_view text);

// Encoding of console output that carries no byte-order mark: UTF-8 on Linux,
// GBK on Windows.
Encoding console_output_encoding();

}  // namespace plat
