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
    std::wstring wide(path);
    CoTaskMemFree(path);
    // A name that UTF-8 cannot carry would be saved under another name.
    if (!win32::is_valid_utf16(wide))
        return make_error("the Downloads folder's path is not valid Unicode");
    return win32::from_wide(wide);
}

}  // namespace plat
