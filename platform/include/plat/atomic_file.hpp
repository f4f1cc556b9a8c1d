// Whole-file replacement that never leaves a cut or empty file behind.
// On Windows the rename is a write-through move that replaces the file, and
// either separator may end the folder.
#pragma once

#include <plat/result.hpp>

#include <string>
#include <string_view>

namespace plat {

// Writes `data` to a new file beside `path` (same folder, unique hidden
// name), flushes it to disk, then renames it over `path`. Creates the folder
// and its missing parents (mode 0700) first. On failure the old file, if any,
// is left as it was and the temporary file is removed. Any thread; the caller
// serialises writers of the same path.
Result<void> write_file_atomically(const std::string& path, std::string_view data);

// Removes the temporary files that write_file_atomically left beside `path`
// when its process died before the rename: regular files of this user named
// exactly as it names them. Everything else in the folder stays; failures
// are ignored. Call only while no write of `path` runs, in any process.
void remove_stale_temporaries(const std::string& path);

}  // namespace plat
