// The one reading of a Windows path's start, and the operations built on it
// agreeing with it.
#include "win32/path_prefix.hpp"

#include <plat/paths.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

struct PrefixCase {
    std::string path;
    std::string prefix;  // the prefix text
    bool rooted;
    bool verbatim;
};

TEST(WindowsPathPrefix, ReadsEveryKindOfPrefix) {
    const PrefixCase cases[] = {
        {"\\\\?\\C:\\x", "\\\\?\\C:", true, true},
        {"\\\\?\\C:", "\\\\?\\C:", false, true},
        {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share", true, true},
        {"\\\\?\\UNC\\server", "\\\\?\\UNC\\server", false, true},
        {"\\\\?\\Volume{1}\\x", "\\\\?\\Volume{1}", true, true},
        // Verbatim: '/' is part of the name.
        {"\\\\?\\a/b\\c", "\\\\?\\a/b", true, true},
        // With other separators "?" is a device path as "." is, not verbatim.
        {"//?/x/y", "//?/x", true, false},
        {"\\\\?/x", "\\\\?/x", false, false},
        {"\\\\.\\pipe\\x", "\\\\.\\pipe", true, false},
        {"//./COM1", "//./COM1", false, false},
        {"\\\\.\\", "\\\\.\\", false, false},
        {"\\\\server\\share\\x", "\\\\server\\share", true, false},
        {"//server/share", "//server/share", false, false},
        {"\\\\server", "\\\\server", false, false},
        {"C:\\x", "C:", true, false},
        {"c:/x", "c:", true, false},
        {"C:x", "C:", false, false},
        {"C:", "C:", false, false},
        {"\\x", "", true, false},
        {"/x", "", true, false},
        {"x\\y", "", false, false},
        {"", "", false, false},
        {"1:\\x", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const plat::win32::PathPrefix prefix = plat::win32::parse_path_prefix(c.path);
        EXPECT_EQ(c.path.substr(0, prefix.length), c.prefix);
        EXPECT_EQ(prefix.rooted, c.rooted);
        EXPECT_EQ(prefix.verbatim, c.verbatim);
    }
}

// The joiner and the executable's folder read a path's start alike.
TEST(WindowsPathPrefix, JoinAndExecutableFolderAgreeOnDevicePaths) {
    struct Case {
        std::string exe, folder, rooted_join;
    };
    const Case cases[] = {
        {"//?/dev/a/b.exe", "//?/dev/a", "//?/dev\\n"},
        {"\\\\.\\dev\\b.exe", "\\\\.\\dev\\", "\\\\.\\dev\\n"},
        {"\\\\?\\C:\\b.exe", "\\\\?\\C:\\", "\\\\?\\C:\\n"},
        {"\\\\?\\UNC\\s\\sh\\a\\b.exe", "\\\\?\\UNC\\s\\sh\\a", "\\\\?\\UNC\\s\\sh\\n"},
        {"\\\\s\\sh\\b.exe", "\\\\s\\sh\\", "\\\\s\\sh\\n"},
        {"C:\\a\\b.exe", "C:\\a", "C:\\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        auto folder = plat::exe_folder_of(c.exe);
        ASSERT_TRUE(folder) << folder.error().message;
        EXPECT_EQ(*folder, c.folder);
        EXPECT_EQ(plat::resolve_in_base_dir(c.exe, "\\n"), c.rooted_join);
    }
}

}  // namespace
