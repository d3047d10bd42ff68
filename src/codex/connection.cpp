#include "codex/connection.h"

#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "agent/redaction.h"
#include "base/process.h"
#include "base/utf8.h"

namespace zelk {

namespace {

std::atomic<std::uint64_t> connection_serial_counter{1};

void remove_waiter(CodexConnection& connection, std::uint64_t id) {
    std::lock_guard lock(connection.pending_requests_mutex);
    connection.pending_requests.erase(id);
}

}  // namespace

std::string codex_no_answer_text(std::string_view method) {
    return "Codex app-server svarade inte på " + std::string(method);
}

std::chrono::steady_clock::time_point CodexEnvironment::now() const {
    return clock ? clock->steady_now() : zelk::clock().steady_now();
}

Language CodexEnvironment::language() const {
    return !prefers_swedish || prefers_swedish() ? Language::Swedish : Language::English;
}

std::optional<std::string> CodexStderrTail::get() {
    std::lock_guard lock(mutex);
    return text;
}

void CodexRequestWaiter::deliver(Result<Json> value) {
    {
        std::lock_guard lock(mutex);
        if (outcome || abandoned) return;
        outcome = std::move(value);
    }
    cv.notify_all();
}

void CodexRequestWaiter::abandon() {
    {
        std::lock_guard lock(mutex);
        abandoned = true;
    }
    cv.notify_all();
}

CodexConnection::CodexConnection(std::uint64_t serial_, std::shared_ptr<const CodexEnvironment> environment_,
                                 CodexEventSink sink, bool profile_mode_,
                                 std::optional<CodexUploadEndpoint> upload_endpoint_)
    : serial(serial_),
      environment(environment_ ? std::move(environment_) : std::make_shared<const CodexEnvironment>()),
      event_sink(std::move(sink)),
      profile_mode(profile_mode_),
      upload_endpoint(std::move(upload_endpoint_)) {}

CodexConnection::~CodexConnection() {
    // The last holder is gone: nobody can use the app server any more, so it must not outlive us.
    close_codex_connection(*this);
}

void CodexConnection::emit_event(CodexSessionEvent event) {
    if (event_sink) event_sink(serial, std::move(event));
}

std::uint64_t next_codex_connection_serial() { return connection_serial_counter.fetch_add(1); }

Result<Json> send_codex_request(CodexConnection& connection, std::string_view method, const Json& params,
                                std::chrono::milliseconds timeout) {
    const std::uint64_t id = connection.next_request_id.fetch_add(1);
    auto waiter = std::make_shared<CodexRequestWaiter>();
    {
        std::lock_guard lock(connection.pending_requests_mutex);
        connection.pending_requests[id] = waiter;
    }
    Json request = {{"id", id}, {"method", method}, {"params", params}};
    if (auto written = write_codex_message(connection, request); !written) {
        remove_waiter(connection, id);
        return tl::unexpected(written.error());
    }
    std::unique_lock lock(waiter->mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool done = waiter->cv.wait_until(lock, deadline, [&] { return waiter->outcome.has_value() || waiter->abandoned; });
    if (waiter->outcome) return std::move(*waiter->outcome);
    lock.unlock();
    remove_waiter(connection, id);
    if (!done) return tl::unexpected(codex_no_answer_text(method));
    return tl::unexpected(std::string(CODEX_EXITED_TEXT));
}

Status write_codex_message(CodexConnection& connection, const Json& message) {
    if (connection.output_ended.load() || connection.closed.load()) {
        return tl::unexpected(std::string(CODEX_CONNECTION_ENDED_TEXT));
    }
    std::string text = dump_compact(message);
    std::lock_guard lock(connection.stdin_mutex);
    if (!connection.stdin_fd) return tl::unexpected(std::string(CODEX_CONNECTION_ENDED_TEXT));
    // Two writes under one hold of the lock: the line and its end never part from each other.
    if (auto written = write_all(connection.stdin_fd.get(), text); !written) return written;
    return write_all(connection.stdin_fd.get(), "\n");
}

void close_codex_connection(CodexConnection& connection) {
    connection.closed.store(true);
    connection.interrupt->raise();
    // Closing the input first lets a server that reads to the end notice; a writer blocked on a full
    // pipe holds the lock, and then the input is closed after the kill below has unblocked it.
    std::unique_lock input(connection.stdin_mutex, std::try_to_lock);
    if (input.owns_lock()) connection.stdin_fd.reset();
    {
        std::lock_guard lock(connection.child_mutex);
        ChildProcess& child = connection.child;
        if (child.pid() > 0 && !child.exit_status()) {
            // The npm-installed program is a wrapper that starts the real server as its child: only
            // the whole group stops the server and its turn, and what left the group ends with it.
            kill_process_group(child);
            (void)child.wait();
        }
    }
    if (!input.owns_lock()) {
        std::unique_lock later(connection.stdin_mutex, std::try_to_lock);
        if (later.owns_lock()) connection.stdin_fd.reset();
    }
}

CodexLineReader::CodexLineReader(UniqueFd fd, std::shared_ptr<const Interrupt> interrupt, std::size_t max_line_bytes)
    : reader_(std::move(fd)), max_line_bytes_(max_line_bytes) {
    reader_.set_interrupt(std::move(interrupt));
}

Result<std::optional<std::string>> CodexLineReader::next() {
    while (true) {
        Result<std::string> line = reader_.read_line(max_line_bytes_);
        if (!line) {
            // A read error ends the output, as its end does.
            if (line.error() != "line_too_long") return std::nullopt;
            // What was read of the line holds no line feed except possibly as its last byte; the
            // rest up to its line feed is dropped by the calls that follow.
            const bool was_skipping = std::exchange(skipping_, !reader_.drop_buffered());
            if (was_skipping) continue;
            return fail(std::string(CODEX_LINE_TOO_LONG_TEXT));
        }
        if (line->empty()) return std::nullopt;  // the end of the output
        const bool line_feed = line->back() == '\n';
        if (std::exchange(skipping_, skipping_ && !line_feed)) continue;
        if (line_feed) {
            line->pop_back();
            if (!line->empty() && line->back() == '\r') line->pop_back();
        }
        return std::move(*line);
    }
}

void collect_codex_stderr(std::shared_ptr<CodexStderrTail> tail, UniqueFd fd,
                          std::shared_ptr<const Interrupt> interrupt, std::size_t max_line_bytes) {
    {
        CodexLineReader reader(std::move(fd), std::move(interrupt), max_line_bytes);
        while (true) {
            Result<std::optional<std::string>> line = reader.next();
            if (!line) continue;  // a line too long to keep: the next one may explain
            if (!*line || !is_valid_utf8(**line)) break;
            std::string redacted = redact_secrets(**line);
            if (utf8_trim(redacted).empty()) continue;
            std::lock_guard lock(tail->mutex);
            tail->text = std::string(utf8_prefix(redacted, STDERR_TAIL_MAX_CHARS));
        }
    }  // the descriptor is closed here, before the collector says it has finished
    {
        std::lock_guard lock(tail->mutex);
        tail->finished = true;
    }
    tail->finished_cv.notify_all();
}

}  // namespace zelk
