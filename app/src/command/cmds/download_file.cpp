// download_file: fetches a URL into a file, one progress event per chunk.
#include "download_file.hpp"

#include "commands.hpp"
#include "download_progress.hpp"

#include <plat/file.hpp>
#include <plat/http.hpp>
#include <plat/known_folders.hpp>
#include <plat/paths.hpp>
#include <tressal/app.hpp>

namespace fenwo::cmds {

void write_download_progress_json(const DownloadProgress& progress, std::string& out) {
    out += "{\"fileId\":";
    out += tressal::to_json_value(progress.file_id);
    out += ",\"downloaded\":";
    out += std::to_string(progress.downloaded);
    out += ",\"total\":";
    out += std::to_string(progress.total);
    out += '}';
}

std::string_view file_name_from_url(std::string_view url) {
    size_t slash = url.rfind('/');
    return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

plat::Result<std::string> download_target_path(std::string_view url, std::string_view save_path) {
    if (!save_path.empty())
        return std::string(save_path);
    std::string folder = PLAT_TRY(plat::downloads_dir());
    return plat::resolve_in_base_dir(folder, file_name_from_url(url));
}

namespace {

// Steps after the arguments. The file is closed when this returns, so before
// the caller replies; bytes already written stay on every failure.
plat::Result<void> fetch_to_file(const tressal::AppHandle& app, const std::string& url, const std::string& save_path,
                                 const std::string& file_id) {
    // A client per call: downloads share no connection and no cache.
    plat::HttpClient client = PLAT_TRY(plat::new_http_client());
    // The status is not looked at: an error page is saved like any body.
    plat::HttpResponse response = PLAT_TRY(client.get(url));
    std::string target = PLAT_TRY(download_target_path(url, save_path));
    const std::uint64_t total = response.content_length().value_or(0);
    plat::WritableFile file = PLAT_TRY(plat::WritableFile::create(target));

    std::uint64_t downloaded = 0;
    for (;;) {
        auto chunk = PLAT_TRY(response.next_body_chunk());
        // The last writes may only fail at the close (a full disk found late,
        // a network share): that is a failed write too.
        if (!chunk)
            return file.close();
        PLAT_TRY(file.write_all(*chunk));
        downloaded += chunk->size();
        std::string payload;
        write_download_progress_json(DownloadProgress{file_id, downloaded, total}, payload);
        if (app)
            PLAT_TRY(app->emit_to_all("download_progress", std::move(payload)));
    }
}

}  // namespace

// Runs on a runtime worker; owns the call and replies once.
void download_file(tressal::CommandCall call) {
    tressal::AppHandle app = tressal::take_app_handle_arg(call);
    auto fail = [&call](const plat::Error& error) {
        tressal::reply_to_call(call, tressal::CommandReply::failure(error.message));
    };
    auto url = tressal::take_string_arg(call, "download_file", "url");
    if (!url)
        return fail(url.error());
    auto save_path = tressal::take_string_arg(call, "download_file", "savePath");
    if (!save_path)
        return fail(save_path.error());
    auto file_id = tressal::take_string_arg(call, "download_file", "fileId");
    if (!file_id)
        return fail(file_id.error());

    plat::Result<void> outcome = fetch_to_file(app, url.value(), save_path.value(), file_id.value());
    if (!outcome)
        return fail(outcome.error());
    tressal::reply_to_call(call, tressal::CommandReply::success("null"));
}

}  // namespace fenwo::cmds
