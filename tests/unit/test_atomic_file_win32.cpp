// The Windows form of the atomic save and of the store's folder: a temporary
// file beside the target, flushed, then moved over it; the store lives in the
// roaming application-data folder under the bundle identifier.
#include <plat/atomic_file.hpp>
#include <plat/file.hpp>
#include <plat/os.hpp>
#include <tressal/store.hpp>

#include "fake_save_scheduler.hpp"
#include "store_test_support.hpp"
#include "win32/wide.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using plat::win32::to_wide;

// The file's bytes; the name goes to the system as UTF-16, so any name works.
std::string read_utf8_named(const std::string& path) {
    std::ifstream in(fs::path(to_wide(path)), std::ios::binary);
    if (!in)
        return "<missing>";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(to_wide(folder)))
        names.push_back(plat::win32::from_wide(entry.path().filename().wstring()));
    return names;
}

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
    EXPECT_TRUE(std::regex_match(saved.error().message, std::regex(R"(cannot replace .*held\.json: .+ \(os error \d+\))")))
        << saved.error().message;
    EXPECT_EQ(fenwo_test::read_file(path).value_or(""), "old");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"held.json"});
}

TEST(AtomicFileWin32, AFileWhereTheFolderShouldBeIsAnError) {
    fenwo_test::TempDir temp("fenwo-atomic");
    fenwo_test::write_file(temp.file("blocker"), "x");
    auto saved = plat::write_file_atomically(temp.file("blocker/file.json"), "data");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message.starts_with("cannot create folder ")) << saved.error().message;
    EXPECT_EQ(fenwo_test::read_file(temp.file("blocker")).value_or(""), "x");
}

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
    HANDLE pipe = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 4, 0, 0, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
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
    fenwo_test::TempDir temp("fenwo-stale");
    const std::string path = temp.path() + "\\app_data.json";
    for (const char* name : {".app_data.json.abc123", ".app_data.json.ZZ9zz9", ".app_data.json.abc12",
                             ".app_data.json.abc1234", ".app_data.json.abc12-", ".other.json.abc123", "app_data.json"})
        fenwo_test::write_file(temp.file(name), "x");
    ASSERT_TRUE(plat::create_directories(temp.file(".app_data.json.dir123")));
    plat::remove_stale_temporaries(path);
    std::vector<std::string> left = names_in(temp.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".app_data.json.abc12", ".app_data.json.abc12-", ".app_data.json.abc1234",
                                              ".app_data.json.dir123", ".other.json.abc123", "app_data.json"}));
    // No folder at all: nothing to do, nothing fails.
    plat::remove_stale_temporaries(temp.file("absent/app_data.json"));
}

TEST(StoreFolderWin32, StoreFileLivesInRoamingAppDataUnderTheIdentifier) {
    const std::string identifier = "com.fenwo.test.store-folder-" + std::to_string(::GetCurrentProcessId());
    auto home = plat::data_home_dir();
    ASSERT_TRUE(home) << home.error().message;
    const std::string folder = *home + "\\" + identifier;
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
    tressal::store::store_set(*store, "window_size", tressal::Json{{"width", 800}, {"height", 600}});
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(read_utf8_named(folder + "\\app_data.json"),
              "{\n  \"window_size\": {\n    \"height\": 600,\n    \"width\": 800\n  }\n}");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"app_data.json"});
}

}  // namespace
