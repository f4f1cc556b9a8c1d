// The Windows form of the atomic save and of the store's folder: a temporary
// file beside the target, flushed, then moved over it; the store lives in the
// roaming application-data folder under the bundle identifier.
#include <plat/atomic_file.hpp>
#include <plat/file.hpp>
#include <plat/os.hpp>
#include <tressal/store.hpp>

#include "fake_save_scheduler.hpp"
#include "store_test_support.hpp"
#include "win32/atomic_file_win32.hpp"
#include "test_os.hpp"
#include "win32/wide.hpp"

#include <plat/process.hpp>

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using plat::win32::to_wide;

// The file's bytes; the name goes to the system as UTF-16, so any name works.
std::string read_utf8_named(const std::string& path) {
    // Binary mode keeps the bytes exactly as stored. "<missing>" marks an unopenable file and
    // differs from every content these tests write.
    std::ifstream in(fs::path(to_wide(path)), std::ios::binary);
    if (!in)
        return "<missing>";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lists the entry names of a folder, converted back to UTF-8, so a test can check that no
// temporary file is left beside the target.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(to_wide(folder)))
        names.push_back(plat::win32::from_wide(entry.path().filename().wstring()));
    return names;
}

// Each path is saved four times, including empty and 100000-byte contents. After every save the
// folder must hold only the target, whatever separators or name the path uses.
TEST(AtomicFileWin32, CreatesFoldersAndReplacesWholeFilesLeavingNoTemporary) {
    fenwo_test::TempDir temp("fenwo-atomic");
    struct Case {
        std::string path;
        std::string folder;
        const char* why;
    };
    const std::vector<Case> cases = {
        {temp.file("a/b/file.json"), temp.file("a/b"), "forward slashes, new folders"},
        {temp.path() + "\\c\\d\\file.json", temp.path() + "\\c\\d", "backslashes"},
        {temp.path() + "/e\\f/\xc3\xa9.json", temp.path() + "/e\\f", "mixed, non-ASCII name"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> contents = {"{\n  \"a\": 1\n}", "{}", std::string(100000, 'x'), ""};
        for (const std::string& data : contents) {
            auto saved = plat::write_file_atomically(c.path, data);
            ASSERT_TRUE(saved) << c.why << ": " << saved.error().message;
            const std::string read = read_utf8_named(c.path);
            EXPECT_TRUE(read == data) << c.why << ": read " << read.size() << " bytes of " << data.size();
            EXPECT_EQ(names_in(c.folder).size(), 1u) << c.why << ": a temporary file was left behind";
        }
    }
}

// The file is held through a second handle that shares only reading, so the replacing move is
// refused.
TEST(AtomicFileWin32, FileInUseIsAnErrorAndLeavesTheOldFileAndNoTemporary) {
    fenwo_test::TempDir temp("fenwo-atomic");
    const std::string path = temp.file("held.json");
    ASSERT_TRUE(plat::write_file_atomically(path, "old"));
    // Opened without FILE_SHARE_DELETE: it cannot be replaced meanwhile.
    HANDLE held = ::CreateFileW(to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto saved = plat::write_file_atomically(path, "new");
    ::CloseHandle(held);
    ASSERT_FALSE(saved);
    // Expected form: "cannot replace <path>: <system text> (os error N)".
    EXPECT_TRUE(std::regex_match(saved.error().message, std::regex(R"(cannot replace .*held\.json: .+ \(os error \d+\))")))
        << saved.error().message;
    EXPECT_EQ(fenwo_test::read_file(path).value_or(""), "old");
    // The failed save must also remove its own temporary file.
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"held.json"});
}

// A regular file named "blocker" sits where a folder is needed, so creating folders fails with
// that message prefix and the file's content stays "x".
TEST(AtomicFileWin32, AFileWhereTheFolderShouldBeIsAnError) {
    fenwo_test::TempDir temp("fenwo-atomic");
    fenwo_test::write_file(temp.file("blocker"), "x");
    auto saved = plat::write_file_atomically(temp.file("blocker/file.json"), "data");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message.starts_with("cannot create folder ")) << saved.error().message;
    EXPECT_EQ(fenwo_test::read_file(temp.file("blocker")).value_or(""), "x");
}

// A regular file of 200000 bytes plus "end" (200003 in all) is read whole. A folder, the NUL
// device and a named pipe are each refused with the same "not a regular file" message. A missing
// file reports os error 2, the system's file-not-found code.
TEST(ReadRegularFileWin32, ReadsFilesAndRefusesEverythingElseWithoutWaiting) {
    fenwo_test::TempDir temp("fenwo-read");
    const std::string file = temp.file("\xc3\xa9.json");
    ASSERT_TRUE(plat::write_file_atomically(file, std::string(200000, 'y') + "end"));
    auto read = plat::read_regular_file(file);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->size(), 200003u);
    EXPECT_TRUE(read->ends_with("end"));

    // A pipe with a server that never writes: reading it must not wait.
    const std::wstring pipe_name = L"\\\\.\\pipe\\fenwo-read-" + std::to_wstring(::GetCurrentProcessId());
    // Up to 4 instances, zero-sized buffers and the default timeout; no client ever connects or
    // writes.
    HANDLE pipe = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 4, 0, 0, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // The pipe name is converted back to UTF-8 because read_regular_file takes UTF-8 paths.
    const std::vector<std::string> not_regular = {temp.path(), "NUL", plat::win32::from_wide(pipe_name)};
    for (const auto& path : not_regular) {
        auto refused = plat::read_regular_file(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().message, "cannot read " + path + ": not a regular file");
    }
    ::CloseHandle(pipe);

    auto missing = plat::read_regular_file(temp.file("missing.json"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(std::regex_match(missing.error().message, std::regex(R"(.+ \(os error 2\))"))) << missing.error().message;
}

// Another user's file of that name is left alone as well; Wine makes every
// file the user's own (it ignores owner changes), so that is not seen here.
TEST(RemoveStaleTemporariesWin32, RemovesOnlyPlainFilesOfTheTemporaryNameForm) {
    // Only plain files named ".app_data.json." plus exactly six alphanumeric characters are
    // removed: "abc123" and "ZZ9zz9" go. Five or seven characters, a "-", another base name, the
    // target itself and a folder of matching name all stay.
    fenwo_test::TempDir temp("fenwo-stale");
    const std::string path = temp.path() + "\\app_data.json";
    for (const char* name : {".app_data.json.abc123", ".app_data.json.ZZ9zz9", ".app_data.json.abc12",
                             ".app_data.json.abc1234", ".app_data.json.abc12-", ".other.json.abc123", "app_data.json"})
        fenwo_test::write_file(temp.file(name), "x");
    ASSERT_TRUE(plat::create_directories(temp.file(".app_data.json.dir123")));
    // The target is passed, not the folder; the pattern is derived from its folder and file name.
    plat::remove_stale_temporaries(path);
    std::vector<std::string> left = names_in(temp.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".app_data.json.abc12", ".app_data.json.abc12-", ".app_data.json.abc1234",
                                              ".app_data.json.dir123", ".other.json.abc123", "app_data.json"}));
    // No folder at all: nothing to do, nothing fails.
    plat::remove_stale_temporaries(temp.file("absent/app_data.json"));
}

// ---- Another program holding the target for a moment ------------------------

// While it lives, the final move goes through `fn`.
class ScopedMove {
public:
    // Swaps in `fn` as the move used for the final replace and restores the previous one on
    // destruction, even when an ASSERT ends the test early. Copying is deleted so the restore
    // happens exactly once.
    explicit ScopedMove(plat::win32::MoveFileFn fn) : m_previous(plat::win32::replace_move_file(fn)) {}
    ~ScopedMove() { plat::win32::replace_move_file(m_previous); }
    ScopedMove(const ScopedMove&) = delete;
    ScopedMove& operator=(const ScopedMove&) = delete;

private:
    plat::win32::MoveFileFn m_previous;
};

// The next `s_failures` moves fail with `s_code` before the real one runs.
std::atomic<int> s_failures{0};
std::atomic<DWORD> s_code{0};
// Counts every call to the failing move, including the real one that finally runs.
std::atomic<int> s_moves{0};

BOOL WINAPI failing_move(LPCWSTR from, LPCWSTR to, DWORD flags) {
    ++s_moves;
    // fetch_sub returns the prior value: with s_failures at 3, calls one to three see 3, 2 and 1
    // and fail, and call four sees 0 and moves. The counter then drops below zero, which the > 0
    // test ignores.
    if (s_failures.fetch_sub(1) > 0) {
        ::SetLastError(s_code);
        return FALSE;
    }
    return ::MoveFileExW(from, to, flags);
}

TEST(AtomicFileWin32, MoveRefusedWhileAnotherProgramHoldsTheFileIsRetriedWithinABound) {
    // Regression: the first sharing violation, lock violation or access
    // denied lost the save.
    struct Case {
        DWORD code;
        int failures;
        bool saved;
        int moves;
    };
    // One first attempt plus k_move_retries retries.
    const int tries = plat::win32::k_move_retries + 1;
    // With tries - 1 failures the last attempt succeeds; with tries failures or more the save
    // fails after exactly tries moves. An error that does not come from another holder stops after
    // the first move.
    const std::vector<Case> cases = {
        {ERROR_SHARING_VIOLATION, 1, true, 2},
        {ERROR_LOCK_VIOLATION, 3, true, 4},
        {ERROR_ACCESS_DENIED, tries - 1, true, tries},
        {ERROR_ACCESS_DENIED, tries, false, tries},
        {ERROR_SHARING_VIOLATION, 1000, false, tries},
        {ERROR_PATH_NOT_FOUND, 1, false, 1},  // not a holder's: no retry
    };
    fenwo_test::TempDir temp("fenwo-atomic");
    ScopedMove move(&failing_move);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "error " << c.code << ", " << c.failures << " failures");
        const std::string path = temp.file("retried.json");
        // The reset to "old" runs while s_failures is 0, so it moves normally; s_moves is zeroed
        // afterwards so only the save under test is counted.
        ASSERT_TRUE(plat::write_file_atomically(path, "old"));
        s_moves = 0;
        s_code = c.code;
        s_failures = c.failures;
        auto saved = plat::write_file_atomically(path, "new");
        // Cleared at once so no leftover failure count affects the next case's reset save.
        s_failures = 0;
        EXPECT_EQ(saved.has_value(), c.saved);
        EXPECT_EQ(s_moves.load(), c.moves);
        if (!saved) {
            // A failed save reports the system code of its last refused move.
            EXPECT_TRUE(saved.error().message.ends_with("(os error " + std::to_string(c.code) + ")"))
                << saved.error().message;
        }
        EXPECT_EQ(read_utf8_named(path), c.saved ? "new" : "old");
        EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"retried.json"});
    }
}

using fenwo_test::os::hex;

// A named event of this test, made before the stand-in opens it.
struct NamedEvent {
    // A manual-reset event, initially unsignaled. Its name carries the tag and the process id so
    // the second process can open it by name.
    explicit NamedEvent(const std::string& tag)
        : name("fenwo-hold-" + tag + "-" + std::to_string(::GetCurrentProcessId())),
          handle(::CreateEventW(nullptr, TRUE, FALSE, to_wide(name).c_str())) {}
    ~NamedEvent() { ::CloseHandle(handle); }
    // True only if the event is signaled within 30 seconds, so a stuck second process fails the
    // test instead of hanging it.
    bool wait() const { return ::WaitForSingleObject(handle, 30000) == WAIT_OBJECT_0; }
    std::string name;
    HANDLE handle;
};

// A second process (the stand-in) that opens `path` without delete sharing,
// says so, and keeps it open until released.
class Holder {
public:
    // Members are built in declaration order, so both events and m_gone exist before the thread
    // starts. The thread runs the second process to completion, records whether it exited
    // successfully, then signals m_gone.
    explicit Holder(const std::string& path) : m_held("held"), m_release("release") {
        const std::string words =
            "hold:" + hex(path) + " signal-event:" + m_held.name + " wait-event:" + m_release.name + " exit:0";
        m_thread = std::thread([this, words] {
            auto ran = plat::run_process_capture(plat::powershell_command(words));
            m_ok = ran && ran->status.success();
            ::SetEvent(m_gone);
        });
    }
    // Releasing first lets the second process exit, so the join returns and m_gone is no longer
    // used when it is closed.
    ~Holder() {
        release();
        m_thread.join();
        ::CloseHandle(m_gone);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Waits for the second process to signal that it has the file open.
    bool holding() const { return m_held.wait(); }
    void release() const { ::SetEvent(m_release.handle); }
    // Released and ended, so its handle on the file is closed.
    bool gone() const { return ::WaitForSingleObject(m_gone, 30000) == WAIT_OBJECT_0 && m_ok; }

private:
    NamedEvent m_held;
    NamedEvent m_release;
    HANDLE m_gone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> m_ok{false};
    std::thread m_thread;
};

// The real move; on its first failure the holder is let go and waited out.
std::atomic<const Holder*> s_holder{nullptr};
std::atomic<DWORD> s_first_failure{0};

// The real move is tried first. On the first failure, the exchange clears s_holder so the release
// happens only once. The holder is released and waited out, and the failure is still returned so
// the caller's retry finds the file free.
BOOL WINAPI releasing_move(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (::MoveFileExW(from, to, flags))
        return TRUE;
    const DWORD code = ::GetLastError();
    if (const Holder* holder = s_holder.exchange(nullptr)) {
        s_first_failure = code;
        holder->release();
        holder->gone();
    }
    ::SetLastError(code);
    return FALSE;
}

// A store on `path`, which holds "{}", saved when `clock` says.
std::shared_ptr<tressal::store::Store> open_store_on(const std::string& path,
                                                     const std::shared_ptr<fenwo_test::ManualSaveScheduler>& clock) {
    // The store opens on an existing file holding "{}".
    EXPECT_TRUE(plat::write_file_atomically(path, "{}"));
    tressal::store::Store::Options options;
    options.scheduler = clock;
    return tressal::store::Store::open(path, std::move(options));
}

// The first move fails while the file is held. releasing_move then frees the file, so a retry
// succeeds within the same save: nothing is printed, one write is counted and the new content is
// on disk.
TEST(StoreSaveWin32, AnotherProgramHoldingTheFileForAMomentDelaysTheSave) {
    fenwo_test::TempDir temp("fenwo-held");
    const std::string path = temp.file("app_data.json");
    auto clock = std::make_shared<fenwo_test::ManualSaveScheduler>();
    auto store = open_store_on(path, clock);
    Holder holder(path);
    ASSERT_TRUE(holder.holding());
    s_holder = &holder;
    s_first_failure = 0;
    ScopedMove move(&releasing_move);
    store->set("maximized", true);
    testing::internal::CaptureStderr();
    // Advancing the manual clock is what runs the pending save here.
    clock->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Wine refuses the move with access denied whatever the sharing; Windows
    // with a sharing violation or access denied.
    EXPECT_NE(s_first_failure.load(), 0u);
    EXPECT_EQ(store->write_count(), 1u);
    EXPECT_EQ(read_utf8_named(path), "{\n  \"maximized\": true\n}");
}

// Here the holder keeps the file through every retry, so the save fails with one stderr line, no
// write is counted, the file keeps "{}" and no temporary is left. The codes 5, 32 and 33 match the
// three refusals used in the retry table.
TEST(StoreSaveWin32, AnotherProgramHoldingTheFileLongerFailsTheSaveWithOneLine) {
    fenwo_test::TempDir temp("fenwo-held");
    const std::string path = temp.file("app_data.json");
    auto clock = std::make_shared<fenwo_test::ManualSaveScheduler>();
    auto store = open_store_on(path, clock);
    Holder holder(path);
    ASSERT_TRUE(holder.holding());
    store->set("maximized", true);
    testing::internal::CaptureStderr();
    clock->advance(std::chrono::milliseconds(100));
    const std::string line = testing::internal::GetCapturedStderr();
    // The holder is let go only after the captured save has finished, so it outlasts every retry.
    holder.release();
    ASSERT_TRUE(holder.gone());
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(store: save failed: cannot replace .*app_data\.json: .+ \(os error (5|32|33)\)\n)")))
        << line;
    EXPECT_EQ(store->write_count(), 0u);
    EXPECT_EQ(read_utf8_named(path), "{}");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"app_data.json"});
}

// ---- Stale temporaries ----------------------------------------------------------

TEST(RemoveStaleTemporariesWin32, PatternKeepsOneSeparatorInARootFolder) {
    // Regression: a store in a root folder searched "\\.app_data.json.*".
    const std::vector<std::pair<std::string, std::wstring>> cases = {
        {"C:\\app_data.json", L"C:\\.app_data.json.*"},
        {"\\app_data.json", L"\\.app_data.json.*"},
        {"C:/app_data.json", L"C:/.app_data.json.*"},
        {"C:\\Users\\u\\AppData\\app_data.json", L"C:\\Users\\u\\AppData\\.app_data.json.*"},
        {"d/e\\app_data.json", L"d/e\\.app_data.json.*"},
        {"app_data.json", L".app_data.json.*"},
    };
    // The pattern is the folder part exactly as written, separator included, followed by "." plus
    // the file name plus ".*". A bare name has no folder part.
    for (const auto& [path, pattern] : cases)
        EXPECT_EQ(plat::win32::stale_temporaries_pattern(path), pattern) << path;
}

// owned_by_token must accept both the token's user SID and its default-owner SID, and reject a
// well-known SID belonging to someone else.
TEST(RemoveStaleTemporariesWin32, FilesOfTheTokensDefaultOwnerAreOursToo) {
    // Regression: an elevated administrator's files, owned by the
    // Administrators group (the token's default owner), were kept for ever.
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<unsigned char> user = plat::win32::token_sid(token, TokenUser);
    std::vector<unsigned char> owner = plat::win32::token_sid(token, TokenOwner);
    ASSERT_FALSE(user.empty());
    ASSERT_FALSE(owner.empty());
    EXPECT_TRUE(plat::win32::owned_by_token(user.data(), token));
    EXPECT_TRUE(plat::win32::owned_by_token(owner.data(), token));
    // Anyone else's is not.
    unsigned char system[SECURITY_MAX_SID_SIZE];
    // The buffer size goes in and the written size comes back through `size`.
    DWORD size = sizeof system;
    ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
    EXPECT_FALSE(plat::win32::owned_by_token(system, token));
    ::CloseHandle(token);
}

TEST(StoreFolderWin32, StoreFileLivesInRoamingAppDataUnderTheIdentifier) {
    // The process id in the identifier keeps concurrent runs from sharing a folder.
    const std::string identifier = "com.fenwo.test.store-folder-" + std::to_string(::GetCurrentProcessId());
    auto home = plat::data_home_dir();
    ASSERT_TRUE(home) << home.error().message;
    const std::string folder = *home + "\\" + identifier;
    // Declared before the app, plugin and store, so it is destroyed after them and removes the
    // folder only once they are gone, even after a failed ASSERT.
    struct Cleanup {
        std::wstring folder;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup{to_wide(folder)};

    auto app = std::make_shared<fenwo_test::HeadlessApp>(identifier);
    // Saves only when told: no timer may write after the folder is gone.
    auto plugin = tressal::store::store_plugin(std::make_shared<fenwo_test::ManualSaveScheduler>());
    ASSERT_TRUE(plugin->initialize(app).has_value());
    auto dir = app->app_data_dir();
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, folder);  // joined with the system's separator

    auto store = tressal::store::open_store(app, "app_data.json");
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ((*store)->path(), folder + "\\app_data.json");
    // The saved JSON has two-space indentation and keys in sorted order, which is why height
    // precedes width in the expected text.
    tressal::store::store_set(*store, "window_size", tressal::Json{{"width", 800}, {"height", 600}});
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(read_utf8_named(folder + "\\app_data.json"),
              "{\n  \"window_size\": {\n    \"height\": 600,\n    \"width\": 800\n  }\n}");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"app_data.json"});
}

}  // namespace
