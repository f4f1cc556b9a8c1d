// The Downloads folder from the Windows known-folder service.
#include <plat/known_folders.hpp>

#include "win32/wide.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace plat {

Result<std::string> downloads_dir() {
    PWSTR path = nullptr;
    HRESULT result = SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path);
    if (FAILED(result) || !path) {
        CoTaskMemFree(path);
        return make_error("failed to resolve resource");
    }
    std::optional<std::string> folder = win32::path_to_utf8(path);
    CoTaskMemFree(path);
    // A folder that UTF-8 text cannot name cannot be found either.
    if (!folder)
        return make_error("failed to resolve resource");
    return std::move(*folder);
}

}  // namespace plat
