// The download_file command run on the test's thread against a stand-in
// application that collects the progress events of each call.
#pragma once

#include "fake_window.hpp"
#include "test_support.hpp"

#include "src/command/cmds/commands.hpp"

#include "file_close.hpp"

#include <plat/os.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fenwo_test {

struct DownloadProgress {
    std::string file_id;
    std::uint64_t downloaded = 0, total = 0;
};

struct DownloadOutcome {
    bool ok = false;
    std::string reply;                    // the reply's JSON text
    std::vector<DownloadProgress> events;  // this call's events, in order
    bool file_open_at_reply = false;      // the target still open when the reply went out
};

// While it lives, every file close really closes and then reports `code`, as
// a full disk found late or a network share does.
class FailingCloses {
public:
    explicit FailingCloses(int code) {
        s_code = code;
        m_previous = plat::file_detail::replace_close([](std::intptr_t handle) {
            plat::file_detail::system_close(handle);
            return s_code.load();
        });
    }
    ~FailingCloses() { plat::file_detail::replace_close(m_previous); }
    FailingCloses(const FailingCloses&) = delete;
    FailingCloses& operator=(const FailingCloses&) = delete;

private:
    static inline std::atomic<int> s_code{0};
    plat::file_detail::CloseFn m_previous = nullptr;
};

class DownloadCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_listener = m_app->listen("download_progress", [this](std::string_view json) {
            auto value = tressal::Json::parse(json);
            // The member order is checked on the text in DownloadProgressJson.
            EXPECT_EQ(value.size(), 3u) << json;
            std::lock_guard lock(m_mutex);
            m_events.push_back({value["fileId"], value["downloaded"], value["total"]});
        });
    }
    void TearDown() override { m_app->unlisten(m_listener); }

    // Runs the command with `payload` and collects the outcome; `at_reply`,
    // when given, looks at the world as the reply goes out.
    DownloadOutcome run_download(tressal::Json payload,
                                 const std::function<void(DownloadOutcome&)>& at_reply = {}) {
        DownloadOutcome outcome;
        tressal::CommandCall call;
        call.webview = m_window;
        call.command = "download_file";
        call.reply_command = "download_file";
        call.payload = payload;
        call.callback = 7;
        call.error = 8;
        int replies = 0;
        call.responder = std::make_shared<tressal::Responder>(
            [&](std::string_view, std::uint32_t, std::uint32_t, const tressal::CommandReply& reply) {
                ++replies;
                outcome.ok = reply.ok;
                outcome.reply = reply.json;
                if (at_reply)
                    at_reply(outcome);
            });
        fenwo::cmds::download_file(std::move(call));
        EXPECT_EQ(replies, 1);
        std::string id = payload.contains("fileId") && payload["fileId"].is_string() ? payload["fileId"] : "";
        std::lock_guard lock(m_mutex);
        for (const auto& event : m_events)
            if (event.file_id == id)
                outcome.events.push_back(event);
        return outcome;
    }

    static tressal::Json args(const std::string& url, const std::string& save_path, const std::string& id) {
        return {{"url", url}, {"savePath", save_path}, {"fileId", id}};
    }

    // The calling web view only leads to the application, where only events matter.
    std::shared_ptr<InlineApp> m_app = std::make_shared<InlineApp>();
    std::shared_ptr<FakeWindow> m_window = std::make_shared<FakeWindow>("main", m_app);
    tressal::ListenerId m_listener = 0;
    std::mutex m_mutex;
    std::vector<DownloadProgress> m_events;
    TempDir m_dir;
};

}  // namespace fenwo_test
