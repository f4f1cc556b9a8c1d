// The payload of the "download_progress" event.
#pragma once

#include <cstdint>
#include <string>

namespace fenwo::cmds {

struct DownloadProgress {
    std::string file_id;          // the call's "fileId", unchanged
    std::uint64_t downloaded = 0;  // bytes written so far, this chunk included
    std::uint64_t total = 0;       // declared Content-Length, 0 when none
};

// Appends {"fileId":…,"downloaded":…,"total":…} to `out`: members in that
// order, no white space, the id as a JSON string (non-ASCII as UTF-8). Cannot
// fail; any thread.
void write_download_progress_json(const DownloadProgress& progress, std::string& out);

}  // namespace fenwo::cmds
