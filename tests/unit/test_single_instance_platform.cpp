// The OS side of the single-instance guard: argument list, working folder,
// the private folder, the lock and the local endpoint.
#include <filesystem>

#include <plat/cmdline.hpp>
#include <plat/utf8.hpp>
#include <plat/instance_lock.hpp>

#include "single_instance_test_support.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>

// The parent's environment, handed unchanged to the spawned cat.
extern char** environ;

using namespace fenwo_test;
using namespace std::string_literals;

namespace {

// When started with FENWO_CMDLINE_PROBE set, this binary prints what
// command_line_args() found, each argument's length and bytes, and ends.
const bool cmdline_probe = [] {
    // This runs during static initialisation, before gtest's main, so a copy of this binary
    // started as a probe never reaches the test runner. Without the variable it does nothing, and
    // the normal test run goes on.
    if (!std::getenv("FENWO_CMDLINE_PROBE"))
        return false;
    auto args = plat::command_line_args();
    // Exit code 3 marks that reading the arguments failed; the parent then sees no output and a
    // non-zero status.
    if (!args)
        ::_exit(3);
    // Each argument is written as its decimal length, ':', then its bytes, so empty arguments and
    // ones holding spaces, bars or invalid UTF-8 stay distinguishable; {"a|b", ""} gives
    // "3:a|b0:".
    std::string out;
    for (const auto& arg : *args)
        out += std::to_string(arg.size()) + ":" + arg;
    ::ssize_t ignored = ::write(1, out.data(), out.size());
    (void)ignored;
    ::_exit(0);
}();

TEST(CommandLineArgs, ReadsTheArgumentsTheProcessWasStartedWith) {
    // argv[0] is chosen freely and still expected back, so command_line_args must report argv as
    // given. That includes argv[0], an empty argument, bytes that are not UTF-8, a space and a
    // '|'.
    std::vector<std::string> argv_text = {"named-by-caller", "a|b", "", "\xFF\xFE", "with space", "--flag=1"};
    std::vector<char*> argv;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string env_entry = "FENWO_CMDLINE_PROBE=1";
    // The child's environment holds only the probe variable.
    char* envp[] = {env_entry.data(), nullptr};

    int out[2];
    // O_CLOEXEC keeps both ends out of the child except the write end, which adddup2 places on its
    // stdout. The parent closes its own write end after spawning, so read sees end of file once
    // the child exits.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = 0;
    // /proc/self/exe starts this same test binary again, which takes the probe path above because
    // of the environment.
    ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    std::string expected;
    for (const auto& arg : argv_text)
        expected += std::to_string(arg.size()) + ":" + arg;
    std::string got;
    char buffer[512];
    // Reads until end of file, which comes only when the child, the last holder of the write end,
    // has exited.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // wait_exit gives up at the deadline, so a hung probe fails the test instead of blocking it.
    EXPECT_TRUE(exited_with(wait_exit(pid, Clock::now() + deadline_span), 0));
    EXPECT_EQ(got, expected);
}

// The chdir happens in a child process, so the test process keeps its own working folder. Exit
// code 2 marks a set-up failure, distinct from 1, a wrong answer.
TEST(CurrentDir, GivesTheFolderWhenItIsValidUtf8) {
    TempDir temp;
    // The name holds a two-byte UTF-8 sequence and a space, and both must come back unchanged.
    std::string folder = temp.path() + "/caf\xC3\xA9 d";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    auto status = run_in_child([&] {
        if (::chdir(folder.c_str()) != 0)
            return 2;
        return plat::current_dir_utf8() == folder ? 0 : 1;
    });
    EXPECT_TRUE(exited_with(status, 0));
}

// A folder name holding a byte that is not valid UTF-8 must give no value at all, not altered
// text.
TEST(CurrentDir, NothingWhenTheNameIsNotUtf8) {
    TempDir temp;
    std::string folder = temp.path() + "/bad\xFF";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    auto status = run_in_child([&] {
        if (::chdir(folder.c_str()) != 0)
            return 2;
        return plat::current_dir_utf8() ? 1 : 0;
    });
    EXPECT_TRUE(exited_with(status, 0));
}

// The child still sits in the folder after removing it, so current_dir_utf8 must give no value for
// a working folder that no longer exists.
TEST(CurrentDir, NothingWhenTheFolderWasRemoved) {
    TempDir temp;
    std::string folder = temp.path() + "/gone";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    auto status = run_in_child([&] {
        // Code 2 covers either step failing, so only a result from current_dir_utf8 can give 0 or
        // 1.
        if (::chdir(folder.c_str()) != 0 || ::rmdir(folder.c_str()) != 0)
            return 2;
        return plat::current_dir_utf8() ? 1 : 0;
    });
    EXPECT_TRUE(exited_with(status, 0));
}

// These are the same kinds of input the hand-over parser replaces: overlong forms, surrogates,
// values past the highest code point, cut-off sequences and stray continuation bytes.
TEST(Utf8Validity, Table) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xFF", false},
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // cut off
        {"\x80", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plat::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// With a private runtime dir, the folder is that directory plus the identifier, created with mode
// exactly 0700 and owned by the effective user.
TEST(InstanceDir, CreatesAPrivateFolderInTheRuntimeDir) {
    TempDir temp;
    ScopedEnv scope("XDG_RUNTIME_DIR", temp.path());
    auto dir = plat::InstanceDir::open_for("com.example.single");
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(dir->path(), temp.path() + "/com.example.single");
    struct stat st {};
    ASSERT_EQ(::stat(dir->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

// A runtime dir open to everyone is not used. open_for then falls back to /tmp and appends the
// effective uid: for uid 1000 the folder is /tmp/<identifier>-1000.
TEST(InstanceDir, FallsBackToTmpWhenTheRuntimeDirIsNotPrivate) {
    TempDir temp;
    ASSERT_EQ(::chmod(temp.path().c_str(), 0777), 0);
    ScopedEnv scope("XDG_RUNTIME_DIR", temp.path());
    // The pid keeps this folder apart from concurrent runs. It is removed by hand at the end
    // because it lies outside the TempDir.
    std::string identifier = "com.example.single-fallback-" + std::to_string(::getpid());
    auto dir = plat::InstanceDir::open_for(identifier);
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(dir->path(), "/tmp/" + identifier + "-" + std::to_string(::geteuid()));
    ::rmdir(dir->path().c_str());
}

// open_path must fail for each prepared path: a folder readable by others, one chown'ed to uid
// 65534, a symlink to a private folder, and a regular file.
TEST(InstanceDir, RefusesFoldersOthersCouldUse) {
    TempDir temp;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> prepare;
    };
    const Case cases[] = {
        {"open_to_others", [](const std::string& p) { ::mkdir(p.c_str(), 0755); ::chmod(p.c_str(), 0755); }},
        {"owned_by_another_user", [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chown(p.c_str(), 65534, 65534); }},
        {"a_link", [&](const std::string& p) {
             ::mkdir((temp.path() + "/target").c_str(), 0700);
             ::symlink((temp.path() + "/target").c_str(), p.c_str());
         }},
        {"a_file", [](const std::string& p) { ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600)); }},
    };
    // Each case gets its own name under the same TempDir, so cases do not meet each other's
    // leftovers.
    for (const auto& c : cases) {
        std::string path = temp.path() + "/" + c.name;
        c.prepare(path);
        EXPECT_FALSE(plat::InstanceDir::open_path(path)) << c.name;
    }
}

// try_acquire gives a Result of an optional: the Result reports errors, and the inner value is
// empty while someone else holds the lock. A second try from the same process also sees it held.
// After release, a new try succeeds.
TEST(InstanceLock, HeldUntilReleased) {
    TempDir temp;
    auto dir = plat::InstanceDir::open_path(temp.path() + "/d");
    ASSERT_TRUE(dir) << dir.error().message;
    auto first = plat::InstanceLock::try_acquire(*dir, "x-sim");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->has_value());
    auto second = plat::InstanceLock::try_acquire(*dir, "x-sim");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
    (*first)->release();
    auto third = plat::InstanceLock::try_acquire(*dir, "x-sim");
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->has_value());
}

// Regression guard: a child program started while the lock is held must not
// keep it after we let go (it would stop every later launch becoming first).
TEST(InstanceLock, NotKeptByChildPrograms) {
    TempDir temp;
    auto dir = plat::InstanceDir::open_path(temp.path() + "/d");
    ASSERT_TRUE(dir);
    auto lock = plat::InstanceLock::try_acquire(*dir, "x-sim");
    ASSERT_TRUE(lock && lock->has_value());

    int in[2];
    // Only the read end is placed on cat's stdin, and the lock's descriptor must not be inherited
    // by cat.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    char cat[] = "cat";
    char* argv[] = {cat, nullptr};
    pid_t pid = 0;
    // cat blocks reading stdin while this process keeps the write end open, so it stays alive
    // through the checks below.
    ASSERT_EQ(::posix_spawn(&pid, "/bin/cat", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);

    // The child holds no descriptor of the lock file: were we to die now, it
    // could not keep the lock.
    const std::string lock_file = temp.path() + "/d/x-sim";
    std::error_code ec;
    // Lists cat's open descriptors through /proc. The error_code overload makes the loop empty
    // instead of throwing if the directory cannot be read.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        // When a link cannot be read, read_symlink gives an empty path, which never equals the
        // lock file.
        EXPECT_NE(std::filesystem::read_symlink(entry.path(), link_ec).string(), lock_file);
    }

    (*lock)->release();
    // Success here shows the lock ended with our release even though cat, started while it was
    // held, is still running.
    auto again = plat::InstanceLock::try_acquire(*dir, "x-sim");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value());
    ::close(in[1]);  // cat ends at end of input
    // Closing the write end ends cat's input, so it exits with status 0 and the wait is bounded.
    EXPECT_TRUE(exited_with(wait_exit(pid, Clock::now() + deadline_span), 0));
}

// The client and the accepted side live in this one process, so the peer credentials must give
// this process's uid and pid.
TEST(LocalEndpoint, CarriesBytesBothWaysAndNamesThePeer) {
    TempDir temp;
    auto dir = plat::InstanceDir::open_path(temp.path() + "/d");
    ASSERT_TRUE(dir);
    auto listener = plat::LocalListener::bind(*dir, "x-sic");
    ASSERT_TRUE(listener) << listener.error().message;
    auto client = plat::LocalStream::connect(*dir, "x-sic");
    ASSERT_TRUE(client) << client.error().message;
    // accept's inner optional is empty only when the listener was stopped, so a connection must be
    // present here.
    auto server = (*listener)->accept();
    ASSERT_TRUE(server && server->has_value());
    auto peer = (*server)->peer_credentials();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->uid, plat::current_user_id());
    EXPECT_EQ(peer->pid, ::getpid());

    ASSERT_TRUE(client->write_all("hello"));
    char buffer[5];
    ASSERT_TRUE((*server)->read_exact(buffer, 5));
    EXPECT_EQ(std::string(buffer, 5), "hello");
    (*server)->close();
    char byte = 0;
    auto n = client->read_some(&byte, 1);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    // Writing to a closed peer is an error, not a SIGPIPE.
    EXPECT_FALSE(client->write_all(std::string(1 << 20, 'x')));
}

// Without a listener, connect must return an error, not wait.
TEST(LocalEndpoint, ConnectFailsWithoutListener) {
    TempDir temp;
    auto dir = plat::InstanceDir::open_path(temp.path() + "/d");
    ASSERT_TRUE(dir);
    EXPECT_FALSE(plat::LocalStream::connect(*dir, "x-sic"));
}

// The child binds and is killed by SIGKILL before any clean-up, leaving a socket file with no
// listener. Connecting to it must fail. A fresh bind must replace it and work, and close must
// remove the file.
TEST(LocalEndpoint, BindReplacesAStaleSocketFileAndCloseRemovesIt) {
    TempDir temp;
    auto dir = plat::InstanceDir::open_path(temp.path() + "/d");
    ASSERT_TRUE(dir);
    // What a killed copy leaves behind: a socket file nobody listens on.
    auto status = run_in_child([&] {
        // SIGKILL arrives before the return, so this listener is never closed and the lambda's
        // result is never used.
        auto listener = plat::LocalListener::bind(*dir, "x-sic");
        ::raise(SIGKILL);
        return listener ? 0 : 1;
    });
    ASSERT_TRUE(status && WIFSIGNALED(*status));
    struct stat st {};
    // Checked relative to the folder's own descriptor; the call succeeding and S_ISSOCK show the
    // leftover entry is a socket.
    ASSERT_EQ(::fstatat(dir->fd(), "x-sic", &st, 0), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_FALSE(plat::LocalStream::connect(*dir, "x-sic"));

    auto listener = plat::LocalListener::bind(*dir, "x-sic");
    ASSERT_TRUE(listener) << listener.error().message;
    EXPECT_TRUE(plat::LocalStream::connect(*dir, "x-sic"));
    (*listener)->close();
    EXPECT_NE(::fstatat(dir->fd(), "x-sic", &st, 0), 0);
}

// stop from another thread must end accept with an empty inner optional, neither an error nor a
// connection, whether accept was already waiting or had not yet begun.
TEST(LocalEndpoint, StopWakesAWaitingAccept) {
    TempDir temp;
    auto dir = plat::InstanceDir::open_path(temp.path() + "/d");
    ASSERT_TRUE(dir);
    auto listener = plat::LocalListener::bind(*dir, "x-sic");
    ASSERT_TRUE(listener);
    std::optional<bool> got_nothing;
    std::thread acceptor([&] {
        auto next = (*listener)->accept();
        got_nothing = next && !next->has_value();
    });
    (*listener)->stop();
    acceptor.join();
    EXPECT_EQ(got_nothing, true);
}

// A 100-character folder plus a 32-character socket name is longer than a Unix socket address's
// path field (108 bytes on Linux), yet bind and connect must still reach the socket.
TEST(LocalEndpoint, LongFolderPathsStillWork) {
    TempDir temp;
    std::string path = temp.path() + "/" + std::string(100, 'n');
    auto dir = plat::InstanceDir::open_path(path);
    ASSERT_TRUE(dir);
    auto listener = plat::LocalListener::bind(*dir, "com.larkspire.fenwo.desktop-sic");
    ASSERT_TRUE(listener) << listener.error().message;
    EXPECT_TRUE(plat::LocalStream::connect(*dir, "com.larkspire.fenwo.desktop-sic"));
}

}  // namespace
