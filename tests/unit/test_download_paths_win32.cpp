// Where a download lands on Windows: the Downloads known folder, and names
// joined to it by the Windows path rules.
#include <plat/known_folders.hpp>
#include <plat/paths.hpp>

#include <gtest/gtest.h>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

TEST(WindowsPaths, JoinsNamesTheWayWindowsDoes) {
    struct Case {
        std::string base, name, joined;
    };
    const std::vector<Case> cases = {
        {"C:\\Users\\me\\Downloads", "report.pdf", "C:\\Users\\me\\Downloads\\report.pdf"},
        {"C:\\Users\\me\\Downloads", "", "C:\\Users\\me\\Downloads\\"},
        {"C:\\Users\\me\\Downloads\\", "a.txt", "C:\\Users\\me\\Downloads\\a.txt"},
        {"C:/Users/me/Downloads/", "a.txt", "C:/Users/me/Downloads/a.txt"},
        {"C:\\Users\\me\\Downloads", "file?x=1", "C:\\Users\\me\\Downloads\\file?x=1"},
        {"C:\\Users\\me\\Downloads", "a%20b", "C:\\Users\\me\\Downloads\\a%20b"},
        // '\' and ".." inside the name are kept as they are.
        {"C:\\Users\\me\\Downloads", "..\\up", "C:\\Users\\me\\Downloads\\..\\up"},
        {"C:\\Users\\me\\Downloads", "sub\\x", "C:\\Users\\me\\Downloads\\sub\\x"},
        // Absolute names and names with a prefix replace the folder.
        {"C:\\Users\\me\\Downloads", "D:\\other\\x", "D:\\other\\x"},
        {"C:\\Users\\me\\Downloads", "D:relative", "D:relative"},
        {"C:\\Users\\me\\Downloads", "\\\\server\\share\\x", "\\\\server\\share\\x"},
        {"C:\\Users\\me\\Downloads", "\\\\?\\C:\\x", "\\\\?\\C:\\x"},
        {"C:\\Users\\me\\Downloads", "\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
        // A name starting with a separator keeps only the folder's drive.
        {"C:\\Users\\me\\Downloads", "\\x", "C:\\x"},
        {"C:\\Users\\me\\Downloads", "/x", "C:/x"},
        {"\\\\server\\share\\Downloads", "\\x", "\\\\server\\share\\x"},
        {"\\\\?\\C:\\Downloads", "\\x", "\\\\?\\C:\\x"},
        {"", "name", "name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.name);
        EXPECT_EQ(plat::resolve_in_base_dir(c.base, c.name), c.joined);
    }
}

TEST(WindowsPaths, DownloadsFolderComesFromTheKnownFolderService) {
    PWSTR path = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path)));
    int size = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
    std::string expected(static_cast<size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path, -1, expected.data(), size, nullptr, nullptr);
    CoTaskMemFree(path);

    auto folder = plat::downloads_dir();
    ASSERT_TRUE(folder.has_value()) << folder.error().message;
    EXPECT_EQ(*folder, expected);
    // An absolute path with a drive, ending in the folder's own name.
    ASSERT_GE(folder->size(), 3u);
    EXPECT_EQ(folder->substr(1, 2), ":\\");
    EXPECT_TRUE(folder->ends_with("\\Downloads")) << *folder;
}
