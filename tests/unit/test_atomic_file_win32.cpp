// The Windows form of the atomic save and of the store's folder: a temporary
// file beside the target, flushed, then moved over it; the store lives in the
// roaming application-data folder under the bundle identifier.
#include <plat/atomic_file.hpp>
#include <plat/os.hpp>
#include <tressal/store.hpp>

#include "fake_save_scheduler.hpp"
#include "store_test_support.hpp"
#include "win32/wide.hpp"

#include <gtest/gtest.h>
#include <windows.h>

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
