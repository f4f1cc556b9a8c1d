// Child processes with real programs: exit statuses, both pipes drained,
// signal deaths, refused starts, program lookup and what the child inherits.
#include "process_test_support.hpp"

#include <plat/os.hpp>
#include <plat/process.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using plat::ExitStatus;
using plat::ProcessCommand;
using plat::ProgramSearch;
using proc_test::TempDir;

// Copies the bytes one for one, so NUL and high bytes survive and outputs compare directly with
// expected text.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Records a non-fatal failure with the error text and returns an empty ProcessOutput. The caller's
// own checks then fail instead of the test dereferencing an error.
plat::ProcessOutput run_ok(const ProcessCommand& command) {
    auto output = plat::run_process_capture(command);
    EXPECT_TRUE(output) << output.error().message;
    return output ? std::move(output).value() : plat::ProcessOutput{};
}

TEST(RunProcessCapture, ExitCodesAndBothStreams) {
    struct Case {
        const char* body;
        int code;
        std::string out;
        std::string err;
    };
    // The cases cover an exit code with silent streams, output on standard error only, 255 as the
    // top exit code, and raw NUL, 0xFF and CR LF bytes that must arrive untranslated. The length
    // argument keeps the embedded NUL.
    const Case cases[] = {
        {"printf 'hello\\n'", 0, "hello\n", ""},
        {"printf out; printf err >&2; exit 1", 1, "out", "err"},
        {"exit 3", 3, "", ""},
        {"printf 'on error only' >&2", 0, "", "on error only"},
        {"exit 255", 255, "", ""},
        {"printf '\\000\\377\\r\\n'", 0, std::string("\0\xFF\r\n", 4), ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        auto output = run_ok(ProcessCommand(dir.write_script("child", c.body)));
        EXPECT_EQ(output.status.kind, ExitStatus::Kind::Exited) << c.body;
        EXPECT_EQ(output.status.value, c.code) << c.body;
        // For a normal exit, exit_code() equals value taken as unsigned, so 255 gives 255u.
        EXPECT_EQ(output.status.exit_code(), static_cast<std::uint32_t>(c.code)) << c.body;
        EXPECT_EQ(output.status.success(), c.code == 0) << c.body;
        EXPECT_EQ(text_of(output.stdout_bytes), c.out) << c.body;
        EXPECT_EQ(text_of(output.stderr_bytes), c.err) << c.body;
    }
}

TEST(RunProcessCapture, ArgumentsArriveAsGivenWithoutAShell) {
    TempDir dir;
    // The script brackets each argument, so an empty one shows as [] and the boundaries between
    // arguments stay visible.
    std::string script = dir.write_script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
    ProcessCommand command(script);
    // Quotes, command substitutions, shell metacharacters and a two-byte UTF-8 character must each
    // arrive byte for byte as one argument.
    const std::vector<std::string> args = {"", "a b", "\"q\"", "$(touch pwned)", "`touch pwned`", "&;|*", "\xC3\xBC"};
    std::string expected;
    for (const std::string& a : args) {
        command.arg(a);
        expected += "[" + a + "]";
    }
    auto output = run_ok(command);
    EXPECT_EQ(text_of(output.stdout_bytes), expected);
    EXPECT_FALSE(dir.exists("pwned"));
}

// A reader that finished one pipe before starting the other would deadlock on
// any of these: each writes far more than a pipe holds to both streams.
TEST(RunProcessCapture, TenMebibytesOnBothStreamsNeverDeadlock) {
    // 10 << 20 is 10485760 bytes, far beyond a pipe's buffer.
    const std::size_t size = 10u << 20;
    const std::string n = std::to_string(size);
    const char* const shapes[] = {
        "both at once",
        "error stream first",
        "output stream first",
    };
    // head reads NULs from /dev/zero and tr turns each one into the stream's letter. The first
    // body writes both streams at once through & and wait; the others fill one stream fully before
    // touching the other.
    const std::string bodies[] = {
        "head -c " + n + " /dev/zero | tr '\\0' o &\nhead -c " + n + " /dev/zero | tr '\\0' e >&2\nwait",
        "head -c " + n + " /dev/zero | tr '\\0' e >&2\nhead -c " + n + " /dev/zero | tr '\\0' o",
        "head -c " + n + " /dev/zero | tr '\\0' o\nhead -c " + n + " /dev/zero | tr '\\0' e >&2",
    };
    TempDir dir;
    for (int i = 0; i < 3; ++i) {
        auto output = run_ok(ProcessCommand(dir.write_script("big", bodies[i])));
        EXPECT_TRUE(output.status.success()) << shapes[i];
        ASSERT_EQ(output.stdout_bytes.size(), size) << shapes[i];
        ASSERT_EQ(output.stderr_bytes.size(), size) << shapes[i];
        // Checking content as well as size shows no bytes were lost or swapped between the two
        // streams.
        EXPECT_TRUE(std::all_of(output.stdout_bytes.begin(), output.stdout_bytes.end(), [](auto b) { return b == 'o'; }));
        EXPECT_TRUE(std::all_of(output.stderr_bytes.begin(), output.stderr_bytes.end(), [](auto b) { return b == 'e'; }));
    }
}

TEST(RunProcessCapture, SignalDeathIsAFailureAndKeepsWhatWasWritten) {
    TempDir dir;
    struct Case {
        const char* body;
        int signal;
        const char* text;
    };
    // kill $$ signals the script's own shell after it has written. The text written before death
    // must be kept, and to_text gives the signal's number and name.
    const Case cases[] = {
        {"printf partial; printf dying >&2; kill -KILL $$", SIGKILL, "signal: 9 (SIGKILL)"},
        {"printf partial; printf dying >&2; kill -TERM $$", SIGTERM, "signal: 15 (SIGTERM)"},
    };
    for (const Case& c : cases) {
        auto output = run_ok(ProcessCommand(dir.write_script("dies", c.body)));
        EXPECT_EQ(output.status.kind, ExitStatus::Kind::Signaled);
        EXPECT_EQ(output.status.value, c.signal);
        EXPECT_FALSE(output.status.success());
        // A signal death has no exit code of its own, yet exit_code() must still be non-zero so
        // callers treat it as failure.
        EXPECT_NE(output.status.exit_code(), 0u);
        EXPECT_EQ(output.status.to_text(), c.text);
        EXPECT_EQ(text_of(output.stdout_bytes), "partial");
        EXPECT_EQ(text_of(output.stderr_bytes), "dying");
    }
}

TEST(RunProcessCapture, WaitsForADescendantThatHoldsThePipes) {
    TempDir dir;
    // The script exits at once; its background child still holds both pipes.
    auto output = run_ok(ProcessCommand(dir.write_script("parent", "( sleep 0.3; echo late; echo late-err >&2 ) &\necho early")));
    EXPECT_TRUE(output.status.success());
    // "late" follows "early" because the capture reads until every holder of the write ends has
    // closed them, not just until the script exits.
    EXPECT_EQ(text_of(output.stdout_bytes), "early\nlate\n");
    EXPECT_EQ(text_of(output.stderr_bytes), "late-err\n");
}

TEST(RunProcess, NulByteRefusesToStartAnything) {
    TempDir dir;
    // The script creates "started" next to itself, so the file's presence proves the program
    // really ran.
    std::string script = dir.write_script("marker", "touch \"$(dirname \"$0\")/started\"");
    // The (pointer, length) constructor keeps the embedded NUL that a plain literal would cut the
    // string at.
    const std::string nul_arg("a\0b", 3);
    // A NUL in the first argument, a NUL as a whole later argument, and a NUL in the program path
    // itself.
    const ProcessCommand commands[] = {
        ProcessCommand(script).arg(nul_arg),
        ProcessCommand(script).arg("fine").arg(std::string("\0", 1)),
        ProcessCommand(script + std::string("\0x", 2)),
    };
    for (const ProcessCommand& command : commands) {
        auto captured = plat::run_process_capture(command);
        ASSERT_FALSE(captured);
        EXPECT_EQ(captured.error().message, "nul byte found in provided data");
        auto silent = plat::run_process_silent(command);
        ASSERT_FALSE(silent);
        EXPECT_EQ(silent.error().message, "nul byte found in provided data");
    }
    // The same program without the NUL does start, so the marker proves the refusal.
    EXPECT_FALSE(dir.exists("started"));
    EXPECT_TRUE(run_ok(ProcessCommand(script)).status.success());
    EXPECT_TRUE(dir.exists("started"));
}

TEST(RunProcess, StartFailures) {
    TempDir dir;
    dir.write_file("not-executable", "#!/bin/sh\nexit 0\n");
    // PATH now includes dir, so the search finds "not-executable" by name but must skip it because
    // it lacks the execute bit.
    proc_test::ScopedEnv path("PATH", proc_test::path_with(dir.path()));
    struct Case {
        ProcessCommand command;
        std::string text;
    };
    // Bare names go through the search, and a miss, a non-executable file or an empty name all
    // give "program not found". A name containing a slash is used as given, so the system's ENOENT
    // text comes back instead.
    const Case cases[] = {
        {ProcessCommand("fenwo-no-such-program"), "program not found"},
        {ProcessCommand("fenwo-no-such-program", ProgramSearch::PathOnly), "program not found"},
        {ProcessCommand("not-executable"), "program not found"},
        {ProcessCommand(""), "program not found"},
        {ProcessCommand(dir.file("missing")), plat::os_error_text(ENOENT)},
    };
    for (const Case& c : cases) {
        auto captured = plat::run_process_capture(c.command);
        ASSERT_FALSE(captured) << c.command.to_display();
        EXPECT_EQ(captured.error().message, c.text);
        auto silent = plat::run_process_silent(c.command);
        ASSERT_FALSE(silent) << c.command.to_display();
        EXPECT_EQ(silent.error().message, c.text);
    }
    // A path to the non-executable file bypasses the search, so the exec refusal itself is
    // reported with the system's EACCES text.
    if (geteuid() != 0) {
        // Root may run files without any execute bit set.
        auto refused = plat::run_process_capture(ProcessCommand(dir.file("not-executable")));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, plat::os_error_text(EACCES));
    }
}

TEST(RunProcess, FailedStartLeavesNoChild) {
    auto failed = plat::run_process_capture(ProcessCommand("/nonexistent/fenwo-child"));
    ASSERT_FALSE(failed);
    // Any child left behind (running or a zombie) would be reaped here.
    errno = 0;
    // With WNOHANG, waitpid returns -1 with ECHILD only when the process has no children at all. A
    // return of 0 or a pid would mean a child outlived the failed start.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(RunProcessCapture, ChildInheritsStdinEnvironmentAndFolder) {
    TempDir dir;
    proc_test::ScopedEnv probe("FENWO_PROBE", std::string("value with blanks"));
    char stdin_target[PATH_MAX] = {};
    // readlink does not terminate its result. The zeroed array and the size - 1 limit keep the
    // result terminated.
    ssize_t n = readlink("/proc/self/fd/0", stdin_target, sizeof stdin_target - 1);
    ASSERT_GT(n, 0);
    char cwd[PATH_MAX];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    char real_cwd[PATH_MAX];
    // realpath resolves symlinks in the working folder so the result compares with pwd -P, which
    // prints the physical path.
    ASSERT_TRUE(realpath(cwd, real_cwd));

    auto output = run_ok(ProcessCommand(dir.write_script(
        "inherit", "readlink /proc/self/fd/0\nprintf '%s\\n' \"$FENWO_PROBE\"\npwd -P")));
    EXPECT_EQ(text_of(output.stdout_bytes),
              std::string(stdin_target) + "\nvalue with blanks\n" + real_cwd + "\n");
}

TEST(RunProcessCapture, ChildGetsDefaultSigpipeEvenWhenWeIgnoreIt) {
    TempDir dir;
    // An ignored signal stays ignored across exec, so the child sees default SIGPIPE only if the
    // launcher resets it. The old disposition is restored right after the run.
    auto previous = signal(SIGPIPE, SIG_IGN);
    auto output = run_ok(ProcessCommand(dir.write_script("sigs", "grep SigIgn /proc/self/status")));
    signal(SIGPIPE, previous);
    const std::string line = text_of(output.stdout_bytes);
    // rfind with start position 0 is a starts-with test.
    ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
    // SigIgn is a hex mask where bit n - 1 stands for signal n. substr(7) skips "SigIgn:" and
    // stoull skips the blanks after it. For example, SIGPIPE 13 is bit 12, mask 0x1000.
    const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
}

TEST(RunProcessCapture, TwoRunsProceedSideBySide) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader can only finish once the writer, started from another thread,
    // has run: a queue of one run at a time would never end.
    std::string reader = dir.write_script("reader", "read line < \"" + fifo + "\"\necho \"got $line\"");
    std::string writer = dir.write_script("writer", "echo hello > \"" + fifo + "\"\necho wrote");
    plat::ProcessOutput read_output;
    // Opening a FIFO for reading blocks until a writer opens it, so the reader runs on a thread
    // while the writer runs here.
    std::thread reading([&] { read_output = run_ok(ProcessCommand(reader)); });
    plat::ProcessOutput write_output = run_ok(ProcessCommand(writer));
    reading.join();
    EXPECT_EQ(text_of(read_output.stdout_bytes), "got hello\n");
    EXPECT_EQ(text_of(write_output.stdout_bytes), "wrote\n");
}

TEST(RunProcessSilent, AllStreamsAreTheNullDeviceAndTheStatusComesBack) {
    TempDir dir;
    std::string report = dir.file("report");
    std::string script = dir.write_script(
        "silent",
        // $$ is the script's shell, whose own streams are the ones to look at.
        "a=$(readlink /proc/$$/fd/0) b=$(readlink /proc/$$/fd/1) c=$(readlink /proc/$$/fd/2)\n"
        "printf '%s\\n' \"$a\" \"$b\" \"$c\" > \"$1\"\necho noise\necho noise >&2\nexit 4");
    // The report path goes in as $1 so the script can write its findings somewhere other than its
    // own streams, which are discarded.
    auto status = plat::run_process_silent(ProcessCommand(script).arg(report));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->kind, ExitStatus::Kind::Exited);
    EXPECT_EQ(status->value, 4);
    // All three descriptors point at /dev/null, so the noise went nowhere, and exit 4 still comes
    // back as the status.
    EXPECT_EQ(dir.read("report"), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(FindProgram, ExecutableFolderComesBeforePath) {
    TempDir dir;
    auto exe = plat::current_exe_path();
    ASSERT_TRUE(exe);
    // Everything before the last slash is the folder of the running test program.
    const std::string exe_dir = exe->substr(0, exe->rfind('/'));
    // The pid in the name keeps parallel runs from colliding, since this file goes beside the
    // executable rather than into a temporary folder.
    const std::string name = "fenwo-probe-" + std::to_string(getpid());
    const std::string beside_exe = exe_dir + "/" + name;
    {
        // The temporary stream is flushed and closed at the end of this statement, before chmod
        // makes the file executable.
        std::ofstream(beside_exe) << "#!/bin/sh\n";
        chmod(beside_exe.c_str(), 0755);
    }
    const std::string in_path = dir.write_script(name, "");
    proc_test::ScopedEnv path("PATH", proc_test::path_with(dir.path()));

    auto first = plat::find_program(name, ProgramSearch::ExeDirThenPath);
    auto path_only = plat::find_program(name, ProgramSearch::PathOnly);
    // Removing the file beside the executable shows the same search then falls back to PATH.
    unlink(beside_exe.c_str());
    auto after_removal = plat::find_program(name, ProgramSearch::ExeDirThenPath);

    ASSERT_TRUE(first);
    EXPECT_EQ(first.value(), beside_exe);
    ASSERT_TRUE(path_only);
    EXPECT_EQ(path_only.value(), in_path);
    ASSERT_TRUE(after_removal);
    EXPECT_EQ(after_removal.value(), in_path);
}

TEST(FindProgram, PathOrderAndSkippedEntries) {
    TempDir first_dir, second_dir;
    // A folder and a non-executable file of that name are not programs.
    mkdir(first_dir.file("tool").c_str(), 0755);
    second_dir.write_file("tool", "");
    TempDir third_dir;
    const std::string wanted = third_dir.write_script("tool", "");
    TempDir fourth_dir;
    fourth_dir.write_script("tool", "");
    // Only the third folder's tool qualifies, and an exact match with wanted also shows the fourth
    // folder's copy loses to PATH order. The second entry carries a trailing slash.
    proc_test::ScopedEnv path("PATH", first_dir.path() + ":" + second_dir.path() + "/:" + third_dir.path() + ":" +
                                          fourth_dir.path());
    auto found = plat::find_program("tool", ProgramSearch::PathOnly);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found.value(), wanted);
}

TEST(FindProgram, EmptyPathEntriesDoNotMeanTheCurrentFolder) {
    TempDir dir;
    dir.write_script("fenwo-cwd-tool", "");
    char cwd[PATH_MAX];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // The empty entries sit at the start, middle and end, and the working folder holds the tool. A
    // not-found result proves that empty entries are skipped rather than read as the current
    // folder.
    proc_test::ScopedEnv path("PATH", std::string(":/nonexistent::"));
    auto found = plat::find_program("fenwo-cwd-tool", ProgramSearch::PathOnly);
    // The working folder is restored before any ASSERT can leave the process inside a folder that
    // TempDir removes.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "program not found");
}

TEST(ProcessCommand, DisplayQuotesEachPart) {
    struct Case {
        ProcessCommand command;
        const char* expected;
    };
    const Case cases[] = {
        {ProcessCommand("xdg-open").arg("https://x"), R"("xdg-open" "https://x")"},
        {ProcessCommand("xdg-open").arg(""), R"("xdg-open" "")"},
        {ProcessCommand("p").arg("a\"b").arg("c\\d"), R"("p" "a\"b" "c\\d")"},
        {ProcessCommand("p").arg("l1\nl2\t\r").arg(std::string("\x01\x7f", 2)), R"("p" "l1\nl2\t\r" "\u{1}\u{7f}")"},
        {ProcessCommand("p").arg("https://x/?a=1&b=\xC3\xA9"), "\"p\" \"https://x/?a=1&b=\xC3\xA9\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.command.to_display(), c.expected);
}

TEST(ExitStatus, Texts) {
    struct Case {
        ExitStatus status;
        const char* text;
    };
    // An ExitStatus is built from a kind, a value and a core-dumped flag. The flag adds " (core
    // dumped)" after the signal text.
    const Case cases[] = {
        {{ExitStatus::Kind::Exited, 0, false}, "exit status: 0"},
        {{ExitStatus::Kind::Exited, 1, false}, "exit status: 1"},
        {{ExitStatus::Kind::Exited, 255, false}, "exit status: 255"},
        {{ExitStatus::Kind::Signaled, SIGKILL, false}, "signal: 9 (SIGKILL)"},
        {{ExitStatus::Kind::Signaled, SIGSEGV, true}, "signal: 11 (SIGSEGV) (core dumped)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status.to_text(), c.text);
}

}  // namespace
