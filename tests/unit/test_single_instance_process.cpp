// The single-instance plugin between real processes: each copy is a forked
// child running the plugin against a small application with a hand-run task
// queue; children report what happens to them through one shared pipe.
#include <tressal/single_instance.hpp>

#include "plugins/single_instance_frame_posix.hpp"
#include "plugins/single_instance_guard.hpp"
#include "single_instance_test_support.hpp"

#include <plat/cmdline.hpp>
#include <plat/instance_lock.hpp>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <map>
#include <set>

using namespace fenwo_test;
using namespace std::string_literals;
namespace si = tressal::single_instance;

namespace {

// Both the lock file (identifier plus "-sim") and the socket (identifier plus "-sic") are named
// after this, inside the folder that open_for picks.
constexpr const char* test_identifier = "com.larkspire.fenwo.test";

// Encodes bytes as 'x' followed by two lowercase hex digits per byte, so a field holds no spaces
// or newlines and records can be split on ' '; "a " gives "x6120".
std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "x";  // never empty, so fields stay separate
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The inverse of hex: it skips the leading 'x' and reads digit pairs from index 1, ignoring an odd
// trailing digit. For "x6120" it reads "61" at i=1 and "20" at i=3, giving "a ".
std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

// ---- the child side ----

int g_report_fd = -1;

// The writer's pid comes first so the parent can tell copies apart on the one shared pipe. Each
// record goes out in a single write.
void report(const std::string& line) {
    std::string record = std::to_string(::getpid()) + " " + line + "\n";
    // Records stay below PIPE_BUF, so writers never interleave.
    ::ssize_t ignored = ::write(g_report_fd, record.data(), record.size());
    (void)ignored;
}

// Start-up settings for one copy, read by run_copy in the forked child; -1 means the option is
// unused.
struct CopyOptions {
    std::optional<std::string> cwd;  // folder to start in
    int hold_fd = -1;                // the callback waits for a byte here
    int barrier_fd = -1;             // start only at end of input here
    int barrier_write_fd = -1;       // the barrier's other end, closed at once
};

// The body of one forked copy; it never returns. Exit codes 90 to 94 each mark one failed set-up
// step. The final _exit(0) skips atexit handlers, so "exit" is never reported on that orderly
// path.
[[noreturn]] void run_copy(const CopyOptions& options, int report_fd, int control_fd) {
    g_report_fd = report_fd;
    // The inherited write end must be closed first: the barrier reaches end of input only when
    // every holder has closed it, the parent and each sibling alike.
    if (options.barrier_write_fd >= 0)
        ::close(options.barrier_write_fd);
    if (options.barrier_fd >= 0) {
        // No byte is ever written to the barrier, so this read blocks until end of file, and every
        // waiting copy is released together.
        char byte;
        while (::read(options.barrier_fd, &byte, 1) > 0) {
        }
    }
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0)
        ::_exit(90);
    // Only a copy that hands over ends through exit() inside initialize().
    std::atexit([] { report("exit"); });

    auto app = QueueApp::make(test_identifier);
    int hold_fd = options.hold_fd;
    // Runs in the first copy for each hand-over it receives. It reports the folder and arguments
    // in hex, then, if hold_fd is set, blocks until the parent writes a byte. Blocking here keeps
    // the sending copy waiting.
    auto plugin = si::single_instance_plugin(
        [hold_fd](const tressal::AppHandle&, std::vector<std::string> args, std::string cwd) {
            std::string line = "handover " + hex(cwd) + " " + std::to_string(args.size());
            for (const auto& arg : args)
                line += " " + hex(arg);
            report(line);
            if (hold_fd >= 0) {
                char byte;
                ::ssize_t ignored = ::read(hold_fd, &byte, 1);
                (void)ignored;
            }
        });
    if (plugin->name() != "single-instance")
        ::_exit(91);
    // initialize decides the role. In a copy that hands over, it does not return.
    if (!plugin->initialize(app))
        ::_exit(92);
    // The guard that initialize left in the app's state tells which role this copy took and
    // whether it opened an endpoint.
    auto* guard = app->state<si::detail::Guard>();
    if (!guard)
        ::_exit(93);
    switch (guard->role()) {
    case si::detail::Role::First:
        // A copy that won the lock but opened no listener reports first-without-endpoint, and no
        // test here accepts that.
        report(guard->has_endpoint() ? "role first" : "role first-without-endpoint");
        break;
    case si::detail::Role::Ordinary:
        report("role ordinary");
        break;
    default:
        ::_exit(94);
    }
    // A byte from the parent, or end of file if the parent closes or dies, wakes this thread,
    // which ends the loop with app->quit().
    std::thread control([&] {
        char byte;
        ::ssize_t ignored = ::read(control_fd, &byte, 1);
        (void)ignored;
        app->quit();
    });
    // Runs the queued tasks, including hand-over callbacks, until quit is called.
    app->run_loop();
    control.join();
    // on_exit is the last step before _exit, so it is where this copy's orderly shutdown work
    // happens.
    plugin->on_exit(app);
    ::_exit(0);
}

// ---- the parent side ----

struct Record {
    // One parsed report line; only the fields that belong to its kind are filled.
    pid_t pid = 0;
    std::string kind;  // "role", "handover", "exit"
    std::string role;
    std::string cwd;
    std::vector<std::string> args;
};

// Splits on every single space, keeping empty words. A handover line is pid, "handover", hexed
// folder, argument count, then that many hexed arguments. words.at throws on a short line instead
// of reading past the end.
Record parse_record(const std::string& line) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        words.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    Record record;
    record.pid = static_cast<pid_t>(std::stol(words.at(0)));
    record.kind = words.at(1);
    if (record.kind == "role")
        record.role = words.at(2);
    if (record.kind == "handover") {
        record.cwd = unhex(words.at(2));
        std::size_t count = std::stoul(words.at(3));
        for (std::size_t i = 0; i < count; ++i)
            record.args.push_back(unhex(words.at(4 + i)));
    }
    return record;
}

// The parent's handle on one child: pid becomes -1 once reaped, and control_fd becomes -1 once
// closed.
struct Copy {
    pid_t pid = -1;
    int control_fd = -1;
};

class SingleInstanceProcesses : public ::testing::Test {
protected:
    // The report pipe is made before any fork, so every copy inherits the write end m_report[1],
    // and the parent reads m_report[0].
    void SetUp() override {
        ASSERT_FALSE(m_temp.path().empty());
        ASSERT_EQ(::pipe2(m_report, O_CLOEXEC), 0);
    }

    // Each copy still running is stopped through its control pipe. One that does not end in time
    // is killed and waited for, so no child outlives the test.
    void TearDown() override {
        for (auto& copy : m_copies) {
            if (copy.pid <= 0)
                continue;
            stop(copy);
            if (copy.pid > 0) {
                ::kill(copy.pid, SIGKILL);
                wait_exit(copy.pid, Clock::now() + deadline_span);
            }
        }
        ::close(m_report[0]);
        ::close(m_report[1]);
    }

    // fflush(nullptr) before fork keeps buffered stdio output from being written twice, once by
    // each process. The child keeps only the read end of its control pipe and never returns from
    // run_copy.
    Copy& launch(const CopyOptions& options = {}) {
        int control[2];
        EXPECT_EQ(::pipe(control), 0);
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(control[1]);
            run_copy(options, m_report[1], control[0]);
        }
        ::close(control[0]);
        m_copies.push_back({pid, control[1]});
        return m_copies.back();
    }

    // Asks a copy that is still running to end through its exit step.
    std::optional<int> stop(Copy& copy) {
        // Sends one byte, closes the write end and waits until the deadline. pid is cleared only
        // if the child was actually reaped, so TearDown can still kill a copy that hung.
        char byte = 1;
        ::ssize_t ignored = ::write(copy.control_fd, &byte, 1);
        (void)ignored;
        ::close(copy.control_fd);
        copy.control_fd = -1;
        auto status = wait_exit(copy.pid, Clock::now() + deadline_span);
        if (status)
            copy.pid = -1;
        return status;
    }

    // Waits for a copy that ends on its own, either by handing over or by being killed. Its
    // control pipe is closed only once it has been reaped.
    std::optional<int> reap(Copy& copy) {
        auto status = wait_exit(copy.pid, Clock::now() + deadline_span);
        if (status) {
            copy.pid = -1;
            ::close(copy.control_fd);
            copy.control_fd = -1;
        }
        return status;
    }

    // The next record that `match` accepts; others are kept for later.
    std::optional<Record> next_record(const std::function<bool(const Record&)>& match) {
        // The backlog is searched first, in arrival order, so records skipped by earlier calls are
        // not lost. After that, new lines are read until one matches or the deadline passes.
        for (auto it = m_backlog.begin(); it != m_backlog.end(); ++it) {
            if (match(*it)) {
                Record found = *it;
                m_backlog.erase(it);
                return found;
            }
        }
        auto deadline = Clock::now() + deadline_span;
        // m_pending keeps a partly read line between calls, so a record split across reads is
        // parsed whole.
        while (auto line = read_line(m_report[0], m_pending, deadline)) {
            Record record = parse_record(*line);
            if (match(record))
                return record;
            m_backlog.push_back(record);
        }
        return std::nullopt;
    }

    std::optional<Record> next_from(pid_t pid, std::string_view kind) {
        return next_record([&](const Record& r) { return r.pid == pid && r.kind == kind; });
    }

    // Every record already written, without waiting.
    std::vector<Record> drain() {
        // A deadline of now returns only lines that can already be read. The backlog is then
        // handed back and emptied.
        auto now = Clock::now();
        while (auto line = read_line(m_report[0], m_pending, now))
            m_backlog.push_back(parse_record(*line));
        return std::exchange(m_backlog, {});
    }

    // The folder path open_for uses under this test's XDG_RUNTIME_DIR, matching the path the
    // InstanceDir test expects.
    std::string instance_dir() const { return m_temp.path() + "/" + test_identifier; }

    // Sends a message from this process as a later copy would.
    plat::Result<bool> send_from_here(const si::SecondInstanceMessage& message) {
        // PLAT_TRY returns early with the error of a failed step. The tests below expect true once
        // the first copy has answered.
        auto dir = PLAT_TRY(plat::InstanceDir::open_for(test_identifier));
        auto stream = PLAT_TRY(plat::LocalStream::connect(dir, std::string(test_identifier) + "-sic"));
        return si::detail::send_message(stream, message);
    }

    // Launches a copy and requires its first role record to say "first". That record is taken, so
    // later drains do not see it.
    Copy& launch_first() {
        Copy& first = launch();
        auto role = next_from(first.pid, "role");
        EXPECT_TRUE(role);
        if (role) {
            EXPECT_EQ(role->role, "first");
        }
        return first;
    }

    // Member order matters: m_temp is built before m_scope reads its path, so XDG_RUNTIME_DIR
    // points into it before any copy is forked.
    TempDir m_temp;
    ScopedEnv m_scope{"XDG_RUNTIME_DIR", m_temp.path()};
    int m_report[2] = {-1, -1};
    std::string m_pending;
    std::vector<Record> m_backlog;
    // A deque, because push_back keeps references to earlier copies valid, and tests hold Copy&
    // across later launches.
    std::deque<Copy> m_copies;
};

// A frame is a 4-byte tag, a 4-byte text length, then the text, with both numbers written low byte
// first: 1542 is 0x0606, and "a|b\0" has a length of 4.
TEST(SecondInstanceFrame, TagAndLengthAreLittleEndian) {
    auto frame = si::detail::encode_frame({1542, "a|b\0"s});
    EXPECT_EQ(frame, "\x06\x06\x00\x00\x04\x00\x00\x00" "a|b\0"s);
}

// The first copy's callback must receive the later copy's working folder, whose name has a space
// and non-ASCII bytes, along with its full command line.
TEST_F(SingleInstanceProcesses, LaterCopyHandsOverFolderAndArgumentsAndExitsZero) {
    Copy& first = launch_first();
    std::string folder = m_temp.path() + "/start h\xC3\xA9re";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

    CopyOptions options;
    options.cwd = folder;
    Copy& second = launch(options);
    auto handover = next_from(first.pid, "handover");
    ASSERT_TRUE(handover);
    EXPECT_EQ(handover->cwd, folder);
    // A forked copy was started with this process's own command line.
    auto own_args = plat::command_line_args();
    ASSERT_TRUE(own_args);
    EXPECT_EQ(handover->args, *own_args);

    EXPECT_TRUE(exited_with(reap(second), 0));
    // It ended inside the start-up check: no role, only the exit.
    for (const auto& record : drain())
        EXPECT_FALSE(record.pid == second.pid && record.kind == "role");
    EXPECT_TRUE(exited_with(stop(first), 0));
}

// The first copy's callback blocks on the hold pipe, so the later copy must not exit until the
// parent releases the callback with a byte.
TEST_F(SingleInstanceProcesses, LaterCopyEndsOnlyAfterTheCallbackHasRun) {
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    CopyOptions options;
    options.hold_fd = hold[0];
    Copy& first = launch(options);
    ASSERT_EQ(next_from(first.pid, "role")->role, "first");

    Copy& second = launch();
    ASSERT_TRUE(next_from(first.pid, "handover"));
    // The callback has started and not returned: the later copy must still wait.
    EXPECT_TRUE(still_running(second.pid));
    char release = 1;
    ASSERT_EQ(::write(hold[1], &release, 1), 1);
    EXPECT_TRUE(exited_with(reap(second), 0));
    ::close(hold[0]);
    ::close(hold[1]);
}

// A frame with an unknown tag still gets an answer but reaches no callback. The next handover
// record carrying "marker" shows that nothing was delivered for the first frame.
TEST_F(SingleInstanceProcesses, OtherTagIsAnsweredAndIgnored) {
    Copy& first = launch_first();
    auto answered = send_from_here({7, "ignored|x\0"s});
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_TRUE(*answered);

    answered = send_from_here(si::build_second_instance_message("marker", {"a"}));
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered);
    auto handover = next_from(first.pid, "handover");
    ASSERT_TRUE(handover);
    EXPECT_EQ(handover->cwd, "marker");  // nothing arrived before it
}

// Text with no '|' counts entirely as the folder, with no arguments, and still reaches the
// callback.
TEST_F(SingleInstanceProcesses, TextWithoutBarStillReachesTheCallback) {
    Copy& first = launch_first();
    auto answered = send_from_here({1542, "just-a-folder\0"s});
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered);
    auto handover = next_from(first.pid, "handover");
    ASSERT_TRUE(handover);
    EXPECT_EQ(handover->cwd, "just-a-folder");
    EXPECT_TRUE(handover->args.empty());
}

// The first copy closes the connection without reading a body, so read_some sees end of stream.
// The later message shows the endpoint still accepts connections.
TEST_F(SingleInstanceProcesses, OversizedMessageIsRefusedAndTheEndpointGoesOn) {
    Copy& first = launch_first();
    auto dir = plat::InstanceDir::open_for(test_identifier);
    ASSERT_TRUE(dir);
    auto stream = plat::LocalStream::connect(*dir, std::string(test_identifier) + "-sic");
    ASSERT_TRUE(stream);
    // Only a header that announces more than the limit.
    std::string header = "\x06\x06\x00\x00\xFF\xFF\xFF\xFF"s;
    ASSERT_TRUE(stream->write_all(header));
    char byte;
    auto n = stream->read_some(&byte, 1);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);

    ASSERT_TRUE(send_from_here(si::build_second_instance_message("after", {})));
    EXPECT_EQ(next_from(first.pid, "handover")->cwd, "after");
}

// Another user gets through the folder and socket permissions and can connect, so the refusal must
// come from the peer check. The later message from the owner shows the first copy kept serving.
TEST_F(SingleInstanceProcesses, HandOverFromAnotherUserIsRefused) {
    Copy& first = launch_first();
    // Open the way to the socket so that only the peer check stands in the way.
    ASSERT_EQ(::chmod(m_temp.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(instance_dir().c_str(), 0711), 0);
    std::string socket_path = instance_dir() + "/" + test_identifier + "-sic";
    ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);

    std::string frame = si::detail::encode_frame(si::build_second_instance_message("intruder", {"x"}));
    auto status = run_in_child([&] {
        // Groups and gid are dropped before uid, since once uid is no longer 0 the process could
        // not change them. Code 10 marks that the switch was impossible.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 10;
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr starts zeroed, and the copy leaves room for the final NUL.
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return 11;
        // MSG_NOSIGNAL turns a send on a closed connection into an error return instead of
        // SIGPIPE, and that error counts as refused.
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0)
            return 0;  // already closed on us
        char byte;
        // Closed without an answer (a reset when our bytes were left unread).
        return ::recv(fd, &byte, 1, 0) <= 0 ? 0 : 12;
    });
    // The private mode is restored before the child's result is checked.
    ASSERT_EQ(::chmod(instance_dir().c_str(), 0700), 0);
    EXPECT_TRUE(exited_with(status, 0)) << (status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1);

    ASSERT_TRUE(send_from_here(si::build_second_instance_message("owner", {})));
    EXPECT_EQ(next_from(first.pid, "handover")->cwd, "owner");
}

// After SIGKILL the lock ends with the process but the socket file stays. The next launch must
// still become first and receive hand-overs.
TEST_F(SingleInstanceProcesses, NextLaunchBecomesFirstAfterTheFirstWasKilled) {
    Copy& first = launch_first();
    ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
    auto killed = reap(first);
    ASSERT_TRUE(killed && WIFSIGNALED(*killed));
    struct stat st {};
    // The killed copy's socket file is still there, with nobody behind it.
    ASSERT_EQ(::stat((instance_dir() + "/" + test_identifier + "-sic").c_str(), &st), 0);

    Copy& next = launch_first();
    Copy& later = launch();
    EXPECT_TRUE(next_from(next.pid, "handover"));
    EXPECT_TRUE(exited_with(reap(later), 0));
}

// An orderly stop removes the socket file, and a new launch becomes first.
TEST_F(SingleInstanceProcesses, NextLaunchBecomesFirstAfterAnOrderlyExit) {
    Copy& first = launch_first();
    ASSERT_TRUE(exited_with(stop(first), 0));
    struct stat st {};
    EXPECT_NE(::stat((instance_dir() + "/" + test_identifier + "-sic").c_str(), &st), 0);
    launch_first();
}

// The test process holds the lock itself, so the copy cannot become first and finds no listener to
// hand over to.
TEST_F(SingleInstanceProcesses, LockHeldWithoutEndpointMakesAnOrdinaryCopy) {
    // What a later launch meets while the first copy is still starting.
    auto dir = plat::InstanceDir::open_for(test_identifier);
    ASSERT_TRUE(dir);
    auto lock = plat::InstanceLock::try_acquire(*dir, std::string(test_identifier) + "-sim");
    ASSERT_TRUE(lock && lock->has_value());

    Copy& copy = launch();
    auto role = next_from(copy.pid, "role");
    ASSERT_TRUE(role);
    EXPECT_EQ(role->role, "ordinary");
    // It opened no endpoint of its own: nobody can hand over to it.
    EXPECT_FALSE(plat::LocalStream::connect(*dir, std::string(test_identifier) + "-sic"));
    EXPECT_TRUE(exited_with(stop(copy), 0));
}

// The ten copies block on the barrier until the parent closes its ends, then start together while
// the first copy runs. The first copy's role was already taken by launch_first, so any role record
// drained here comes from one of the ten.
TEST_F(SingleInstanceProcesses, TenLaunchesAtOnceWhileOneRunsAllHandOver) {
    Copy& first = launch_first();
    int barrier[2];
    ASSERT_EQ(::pipe(barrier), 0);
    CopyOptions options;
    options.barrier_fd = barrier[0];
    options.barrier_write_fd = barrier[1];
    std::vector<Copy*> launched;
    for (int i = 0; i < 10; ++i)
        launched.push_back(&launch(options));
    ::close(barrier[0]);
    ::close(barrier[1]);  // all ten start now
    // Each later copy reports its exit only after the first answered, so once all ten are reaped
    // every hand-over record is already in the pipe.
    for (Copy* copy : launched)
        EXPECT_TRUE(exited_with(reap(*copy), 0));
    int handovers = 0;
    for (const auto& record : drain()) {
        EXPECT_NE(record.kind, "role") << "pid " << record.pid;
        if (record.kind == "handover" && record.pid == first.pid)
            ++handovers;
    }
    EXPECT_EQ(handovers, 10);
}

// With nothing running, the ten race for the lock, and exactly one must become first. Each other
// copy either hands over and exits, or finds the lock held before an endpoint exists and runs as
// an ordinary copy.
TEST_F(SingleInstanceProcesses, TenLaunchesAtOnceWithNoneRunningMakeOneFirst) {
    int barrier[2];
    ASSERT_EQ(::pipe(barrier), 0);
    CopyOptions options;
    options.barrier_fd = barrier[0];
    options.barrier_write_fd = barrier[1];
    std::map<pid_t, Copy*> launched;
    for (int i = 0; i < 10; ++i) {
        Copy& copy = launch(options);
        launched[copy.pid] = &copy;
    }
    ::close(barrier[0]);
    ::close(barrier[1]);

    // Each copy either reports a role or hands over and exits.
    std::map<pid_t, std::string> outcome;
    // Waits for one deciding record per launched pid, either a role or an exit. Hand-over records
    // from the first copy go to the backlog and are counted below.
    while (outcome.size() < launched.size()) {
        auto record = next_record([&](const Record& r) {
            return launched.count(r.pid) && (r.kind == "role" || r.kind == "exit");
        });
        ASSERT_TRUE(record) << "only " << outcome.size() << " copies reported";
        outcome[record->pid] = record->kind == "exit" ? "handed-over" : record->role;
    }
    std::set<pid_t> firsts, handed_over;
    for (const auto& [pid, what] : outcome) {
        if (what == "first")
            firsts.insert(pid);
        else if (what == "handed-over")
            handed_over.insert(pid);
        else
            EXPECT_EQ(what, "ordinary");
    }
    ASSERT_EQ(firsts.size(), 1u);
    // A later copy reports its exit only after the first answered, so every
    // hand-over is already in the pipe.
    std::size_t received = 0;
    for (const auto& record : drain())
        if (record.kind == "handover" && firsts.count(record.pid))
            ++received;
    EXPECT_EQ(received, handed_over.size());

    // Copies that handed over have already exited and only need reaping. The first and any
    // ordinary copies are still running and are ended through stop.
    for (auto& [pid, copy] : launched) {
        if (handed_over.count(pid))
            EXPECT_TRUE(exited_with(reap(*copy), 0));
        else
            EXPECT_TRUE(exited_with(stop(*copy), 0));
    }
}

}  // namespace
