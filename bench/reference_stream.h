// The reference side of the reader benchmarks, written here and calling no code of the application:
// the same fake agent (a shell printing a prepared file) started with posix_spawn, its output read
// with read(2), split into lines, and each line parsed with the JSON library the application uses,
// taking the members the application's decoder takes. What a line gives is handed to the caller as
// a `StreamEvent`; the page benchmark turns them into the page's events, the headless one counts
// them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

extern char** environ;

namespace bench_reference {

using json = nlohmann::json;

// What one line of the stream gives.
struct StreamEvent {
    enum class Kind { None, SessionStarted, TextDelta, ToolCall, ToolResult, Completed, Failed };
    Kind kind = Kind::None;
    std::string text;        // the delta, the final text or the error
    std::string session_id;  // SessionStarted
    std::string call_id;     // ToolCall, ToolResult
    std::string tool_name;   // ToolCall
    std::string action;      // ToolCall: the input's "action"
    json data;               // ToolCall: the input; ToolResult: the content, parsed when it is JSON text
    bool is_error = false;   // ToolResult
};

// The fake agent: its pid and our ends of its standard input and output.
struct Writer {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

// Starts `sh -c 'cat FILE && exec cat >/dev/null'`: it writes the file, then waits for its input
// to close, as a Claude program in stream-json mode does after its result.
inline Writer start_writer(const std::filesystem::path& file) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string path = file.string();
    const char* argv[] = {"/bin/sh", "-c", "cat \"$1\" && exec cat >/dev/null", "fake-agent", path.c_str(), nullptr};
    Writer writer;
    const int error = posix_spawn(&writer.pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (error != 0) {
        std::fprintf(stderr, "cannot start the fake agent: %s\n", std::strerror(error));
        std::exit(1);
    }
    writer.input = in[1];
    writer.output = out[0];
    return writer;
}

// Closes our ends and waits for the writer.
inline void end_writer(Writer& writer) {
    if (writer.input >= 0) ::close(writer.input);
    if (writer.output >= 0) ::close(writer.output);
    writer.input = writer.output = -1;
    if (writer.pid > 0) {
        int status = 0;
        while (::waitpid(writer.pid, &status, 0) < 0 && errno == EINTR) {}
    }
    writer.pid = -1;
}

// A member that is a string, or none.
inline const std::string* string_at(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

inline const json* member_at(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it != object.end() ? &*it : nullptr;
}

// The members of one parsed line that the application's decoder reads.
inline StreamEvent event_of(const json& line) {
    StreamEvent event;
    const std::string* type = string_at(line, "type");
    if (type == nullptr) return event;
    if (*type == "stream_event") {
        const json* inner = member_at(line, "event");
        const std::string* inner_type = inner != nullptr ? string_at(*inner, "type") : nullptr;
        if (inner_type == nullptr || *inner_type != "content_block_delta") return event;
        const json* delta = member_at(*inner, "delta");
        const std::string* delta_type = delta != nullptr ? string_at(*delta, "type") : nullptr;
        const std::string* text = delta != nullptr ? string_at(*delta, "text") : nullptr;
        if (delta_type == nullptr || *delta_type != "text_delta" || text == nullptr) return event;
        event.kind = StreamEvent::Kind::TextDelta;
        event.text = *text;
    } else if (*type == "assistant" || *type == "user") {
        const json* message = member_at(line, "message");
        const json* content = message != nullptr ? member_at(*message, "content") : nullptr;
        if (content == nullptr || !content->is_array()) return event;
        const char* wanted = *type == "assistant" ? "tool_use" : "tool_result";
        for (const json& item : *content) {
            const std::string* item_type = string_at(item, "type");
            if (item_type == nullptr || *item_type != wanted) continue;
            if (*type == "assistant") {
                const std::string* id = string_at(item, "id");
                const std::string* name = string_at(item, "name");
                if (id == nullptr || name == nullptr) break;
                event.kind = StreamEvent::Kind::ToolCall;
                event.call_id = *id;
                event.tool_name = *name;
                if (const json* input = member_at(item, "input")) event.data = *input;
                if (const std::string* action = string_at(event.data, "action")) event.action = *action;
            } else {
                const std::string* id = string_at(item, "tool_use_id");
                if (id == nullptr) break;
                event.kind = StreamEvent::Kind::ToolResult;
                event.call_id = *id;
                const json* raw = member_at(item, "content");
                if (raw != nullptr && raw->is_string()) {
                    json parsed = json::parse(raw->get_ref<const std::string&>(), nullptr, false);
                    event.data = parsed.is_discarded() ? *raw : std::move(parsed);
                } else if (raw != nullptr) {
                    event.data = *raw;
                }
                const json* is_error = member_at(item, "is_error");
                event.is_error = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
            }
            break;
        }
    } else if (*type == "result") {
        const std::string* subtype = string_at(line, "subtype");
        const json* is_error = member_at(line, "is_error");
        const bool failed = (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) ||
                            (subtype != nullptr && *subtype != "success");
        event.kind = failed ? StreamEvent::Kind::Failed : StreamEvent::Kind::Completed;
        if (const std::string* result = string_at(line, "result")) event.text = *result;
    } else if (*type == "system") {
        const std::string* subtype = string_at(line, "subtype");
        const std::string* session = string_at(line, "session_id");
        if (subtype == nullptr || *subtype != "init" || session == nullptr) return event;
        event.kind = StreamEvent::Kind::SessionStarted;
        event.session_id = *session;
    }
    return event;
}

// Reads `fd` to its end, splitting it into lines, parsing each and handing every event to
// `on_event`. Answers the number of lines.
template <typename OnEvent>
std::size_t read_stream(int fd, OnEvent&& on_event) {
    std::string buffer;
    buffer.reserve(1 << 17);
    std::size_t begin = 0;  // the start of the first unread line in `buffer`
    std::size_t lines = 0;
    char chunk[1 << 16];
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        std::size_t end;
        while ((end = buffer.find('\n', begin)) != std::string::npos) {
            const std::string_view line(buffer.data() + begin, end - begin);
            begin = end + 1;
            ++lines;
            json value = json::parse(line.begin(), line.end(), nullptr, false);
            if (value.is_discarded()) continue;
            StreamEvent event = event_of(value);
            if (event.kind != StreamEvent::Kind::None) on_event(std::move(event));
        }
        buffer.erase(0, begin);
        begin = 0;
    }
    return lines;
}

}  // namespace bench_reference
