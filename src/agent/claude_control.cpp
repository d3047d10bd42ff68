#include "agent/claude_control.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/process.h"
#include "base/utf8.h"

namespace zelk {

namespace {

constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

tl::unexpected<std::string> profile_unavailable() { return fail(std::string(PROFILE_METADATA_UNAVAILABLE_TEXT)); }

}  // namespace

std::string write_control_response(const ClaudePermissionRequest& request, PermissionDecision decision,
                                   std::string_view message) {
    Json answer;
    if (decision == PermissionDecision::Allow) {
        answer = {{"behavior", "allow"}, {"toolUseID", request.tool_use_id}, {"updatedInput", request.input}};
    } else {
        answer = {{"behavior", "deny"}, {"message", std::string(message)}, {"toolUseID", request.tool_use_id}};
    }
    Json line = {
        {"response", {{"request_id", request.request_id}, {"response", std::move(answer)}, {"subtype", "success"}}},
        {"type", "control_response"},
    };
    return dump_compact(line) + "\n";
}

std::string claude_control_request_line(std::string_view subtype, std::string_view request_id) {
    Json line = {
        {"request", {{"subtype", std::string(subtype)}}},
        {"request_id", std::string(request_id)},
        {"type", "control_request"},
    };
    return dump_compact(line) + "\n";
}

void remove_claude_approval(std::deque<QueuedApproval>& queue, std::string_view request_id) {
    auto kept_end = std::remove_if(queue.begin(), queue.end(), [request_id](const QueuedApproval& entry) {
        return entry.request.request_id == request_id;
    });
    queue.erase(kept_end, queue.end());
}

Result<std::string> BufferedLineReader::read_line(std::size_t max_bytes) {
    while (true) {
        std::size_t line_feed = buffer_.find('\n', std::max(scanned_, start_));
        if (line_feed != std::string::npos) {
            std::size_t length = line_feed + 1 - start_;
            if (length > max_bytes) {
                return fail("line_too_long");
            }
            std::string line = buffer_.substr(start_, length);
            start_ += length;
            scanned_ = start_;
            return line;
        }
        // Nothing left but a partial line: drop what was handed out before reading more.
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        scanned_ = buffer_.size();
        if (buffer_.size() > max_bytes) {
            return fail("line_too_long");
        }
        // Never read further ahead than deciding this line needs, so a line without end cannot
        // make the buffer grow without bound.
        std::size_t wanted = std::min(READ_CHUNK_BYTES, max_bytes + 1 - buffer_.size());
        std::size_t old_size = buffer_.size();
        buffer_.resize(old_size + wanted);
        ssize_t got = ::read(fd_.get(), buffer_.data() + old_size, wanted);
        if (got < 0) {
            int error = errno;
            buffer_.resize(old_size);
            if (error == EINTR) {
                continue;
            }
            return fail(os_error_text(error));
        }
        buffer_.resize(old_size + static_cast<std::size_t>(got));
        if (got == 0) {
            // The end of the stream: the rest is the last line (empty when nothing is left).
            scanned_ = 0;
            start_ = 0;
            return std::exchange(buffer_, std::string());
        }
    }
}

Result<Json> send_claude_control_request(int child_stdin, BufferedLineReader& reader, std::string_view subtype,
                                         std::string_view request_id) {
    if (!write_all(child_stdin, claude_control_request_line(subtype, request_id))) {
        return profile_unavailable();
    }
    while (true) {
        Result<std::string> line = reader.read_line(CONTROL_LINE_MAX_BYTES);
        if (!line || line->empty() || !is_valid_utf8(*line)) {
            return profile_unavailable();
        }
        Result<Json> parsed = parse_json(*line);
        if (!parsed || !parsed->is_object()) {
            continue;
        }
        auto type = parsed->find("type");
        if (type == parsed->end() || *type != "control_response") {
            continue;
        }
        auto response = parsed->find("response");
        if (response == parsed->end() || !response->is_object()) {
            continue;
        }
        auto answered_id = response->find("request_id");
        if (answered_id == response->end() || !answered_id->is_string() ||
            answered_id->get_ref<const std::string&>() != request_id) {
            continue;
        }
        auto answer_subtype = response->find("subtype");
        if (answer_subtype == response->end() || *answer_subtype != "success") {
            return profile_unavailable();
        }
        auto payload = response->find("response");
        return payload == response->end() ? Json(nullptr) : *payload;
    }
}

}  // namespace zelk
