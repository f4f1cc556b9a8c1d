// Builds a page call for a task command and records the replies it gets.
#pragma once

#include <tressal/ipc.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace proc_test {

struct RecordedReply {
    bool ok = false;
    std::string json;
};

class ReplyLog {
public:
    // A call named `command` with `payload`, answered into this log.
    tressal::CommandCall make_call(const std::string& command, tressal::Payload payload) {
        tressal::CommandCall call;
        call.command = command;
        call.reply_command = command;
        call.payload = std::move(payload);
        call.callback = 1;
        call.error = 2;
        call.responder = std::make_shared<tressal::Responder>(
            [this](std::string_view, std::uint32_t, std::uint32_t, const tressal::CommandReply& reply) {
                std::lock_guard lock(m_mutex);
                m_replies.push_back({reply.ok, reply.json});
            });
        return call;
    }

    std::vector<RecordedReply> replies() const {
        std::lock_guard lock(m_mutex);
        return m_replies;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<RecordedReply> m_replies;
};

}  // namespace proc_test
