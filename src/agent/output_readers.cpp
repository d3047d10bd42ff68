#include "agent/output_readers.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include "agent/cli_run.h"
#include "agent/codex_exec_stream.h"
#include "agent/receipts.h"
#include "agent/redaction.h"
#include "agent/run_events.h"
#include "agent/run_records.h"
#include "agent/stored_threads.h"
#include "base/owned_threads.h"
#include "base/descriptors.h"
#include "base/utf8.h"
#include "agent/context.h"

namespace zelk {

namespace {

// The longest stderr line kept; a longer one is kept by its last bytes (a character cut at the
// front goes). The supervisor shows the line as an error text, which is clipped far below this
// anyway.
constexpr std::size_t STDERR_LINE_MAX_BYTES = 64 * 1024;

// The line without its line feed and a carriage return just before it.
std::string_view strip_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return line;
}

// A page event of the reader's own kinds, without approval or receipt.
struct ReaderEvent {
    AgentEventKind kind = AgentEventKind::Activity;
    std::optional<std::string> text;
    std::optional<std::string> session_id;
};

// What the reader hands its event thread: an event of its own, a tool call or result to record as
// a receipt, or an approval to show.
using PumpWork = std::variant<ReaderEvent, ToolEvent, PendingApproval>;

// The page events of one stdout reader, raised in order on a thread of their own. Redaction, the
// fold into the run history, the receipt and the page script cost more than reading and decoding
// a line; on the reader's thread they would make a busy run wait on its own output. The reader
// gathers what it reads and hands it over whenever it has to wait for more output (and at least
// every LOCAL_BATCH items), so a busy stream costs one hand-over per read rather than one per
// line. `finish` hands over and raises what is left and ends the thread, so everything a reader
// queued has been raised when `parse_cli_stream` returns. Nothing is raised once output is no
// longer live.
class EventPump {
public:
    // The most events waiting at once: a reader that gets further ahead waits, so a burst of output
    // is not held in memory.
    static constexpr std::size_t MAX_QUEUED = 4096;
    // The most items the reader gathers before it hands them over.
    static constexpr std::size_t LOCAL_BATCH = 256;

    EventPump(AgentContext& agent, RunControl& run, Provider provider, std::shared_ptr<std::atomic<bool>> live)
        : agent_(agent), run_(run), provider_(provider), live_(std::move(live)) {
        // Without a thread of its own, each event is raised on the reader's thread as it comes.
        try {
            // A failure while raising ends the program, not just this thread: the reader would
            // otherwise wait for room that nobody makes.
            auto started = thread_.start([this]() noexcept {
                (void)::pthread_setname_np(::pthread_self(), "zelk-run-events");
                drain();
            });
            threaded_ = started.has_value();
        } catch (const std::exception&) {
            threaded_ = false;
        }
    }
    EventPump(const EventPump&) = delete;
    EventPump& operator=(const EventPump&) = delete;
    ~EventPump() { finish(); }

    // Takes an item of one of the kinds of `PumpWork`, made in place in the list.
    template <typename Work>
    void push(Work&& work) {
        if (!threaded_) {
            PumpWork item(std::forward<Work>(work));
            raise(item);
            return;
        }
        gathered_.emplace_back(std::forward<Work>(work));
        if (gathered_.size() >= LOCAL_BATCH) hand_over();
    }

    // Hands what the reader gathered to the events thread.
    void hand_over() {
        if (gathered_.empty()) return;
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [this] { return queue_.size() < MAX_QUEUED; });
            // Usually the events thread has taken everything: then the two lists trade places,
            // and the reader goes on with the room of one the events thread has emptied.
            if (queue_.empty()) {
                queue_.swap(gathered_);
            } else {
                for (PumpWork& work : gathered_) queue_.push_back(std::move(work));
            }
            if (pump_waiting_) ready_.notify_one();
        }
        gathered_.clear();
    }

    void finish() {
        if (!threaded_) return;
        hand_over();
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
        }
        ready_.notify_one();
        thread_.join_all();
        threaded_ = false;
    }

private:
    void drain() {
        std::vector<PumpWork> batch;
        while (true) {
            {
                std::unique_lock lock(mutex_);
                pump_waiting_ = true;
                ready_.wait(lock, [this] { return !queue_.empty() || finishing_; });
                pump_waiting_ = false;
                if (queue_.empty()) return;  // finishing, and nothing is left
                batch.swap(queue_);
            }
            room_.notify_all();
            for (PumpWork& work : batch) raise(work);
            batch.clear();
        }
    }

    void raise(PumpWork& work) {
        if (!live_->load()) return;
        if (auto* event = std::get_if<ReaderEvent>(&work)) {
            emit_run_event(agent_, run_, provider_, event->kind, std::move(event->text), event->session_id);
        } else if (auto* tool = std::get_if<ToolEvent>(&work)) {
            record_receipt(agent_, run_, std::move(*tool));
        } else {
            emit_approval(agent_, run_, std::get<PendingApproval>(work));
        }
    }

    AgentContext& agent_;
    RunControl& run_;
    const Provider provider_;
    std::shared_ptr<std::atomic<bool>> live_;
    std::vector<PumpWork> gathered_;  // the reader's, not handed over yet
    std::mutex mutex_;
    std::condition_variable ready_;  // work queued, or finishing
    std::condition_variable room_;   // the queue has room again
    std::vector<PumpWork> queue_;
    bool pump_waiting_ = false;
    bool finishing_ = false;
    // Whether the events thread runs: the reader's alone, like `gathered_`.
    bool threaded_ = false;
    // Last, so that it is joined before anything the thread uses goes.
    OwnedThreads thread_;
};

// The working state of one stdout reader and its handling of the events.
class StreamHandler {
public:
    StreamHandler(AgentContext& agent, CliStreamInput& input)
        : agent_(agent),
          input_(input),
          run_(*input.run),
          cli_(input.run->driver_as<CliRunDriver>()),
          claude_(input.run->driver_as<ClaudeRunDriver>()),
          pump_(agent, *input.run, input.provider, input.output_live) {}

    bool live() const { return input_.output_live->load(); }

    // Handles one event; false when the reader has to stop because output is no longer live.
    bool handle(AgentStreamEvent& event) {
        if (!live()) return false;
        return std::visit([this](auto& value) { return on(value); }, event.value);
    }

    // Hands the events read so far to the events thread; the reader is about to wait for output.
    void hand_over_events() { pump_.hand_over(); }

    // Raises what is still queued; afterwards nothing of this reader is raised any more.
    void finish_events() { pump_.finish(); }

    CliStreamOutcome take_outcome() { return std::move(outcome_); }

private:
    // Raises one page event of the reader's own; false (and nothing raised) when output is no
    // longer live.
    bool page_event(AgentEventKind kind, std::optional<std::string> text = std::nullopt,
                    std::optional<std::string> session_id = std::nullopt) {
        if (!live()) return false;
        pump_.push(ReaderEvent{kind, std::move(text), std::move(session_id)});
        return true;
    }

    bool on(AgentStreamEvent::SessionStarted& event) {
        agent_.registry->threads().store(agent_.data_dir, input_.provider, run_.workspace_key, event.session_id,
                                         run_.actor_id, input_.model, input_.effort);
        return page_event(AgentEventKind::Started, std::nullopt, event.session_id);
    }

    bool on(AgentStreamEvent::TextDelta& event) { return page_event(AgentEventKind::Delta, std::move(event.text)); }

    bool on(AgentStreamEvent::AssistantText& event) {
        set_final_answer(answer_candidate_, event.text, std::nullopt);
        return true;
    }

    bool on(AgentStreamEvent::Progress& event) {
        answer_candidate_.reset();
        return page_event(AgentEventKind::Activity, std::move(event.text));
    }

    bool on(AgentStreamEvent::Activity& event) { return page_event(AgentEventKind::Activity, std::move(event.text)); }

    bool on(AgentStreamEvent::PermissionRequest& event) {
        const ClaudePermissionRequest& request = event.request;
        // Only a Claude run asks; a question of any other run has nobody to answer it.
        if (claude_ == nullptr) return true;
        if (request.requires_user_interaction) {
            // A form the page cannot show: the program gets its answer at once and the page never
            // hears of the question.
            claude_->refuse_question(request, CLAUDE_INTERACTIVE_FORM_TEXT);
            return true;
        }
        PendingApproval approval = claude_pending_approval(request);
        if (claude_->queue_approval(run_, QueuedApproval{request, approval})) pump_.push(std::move(approval));
        return true;
    }

    bool on(AgentStreamEvent::PermissionCancelled& event) {
        if (claude_ == nullptr) return true;
        ClaudeRunDriver::Withdrawn withdrawn = claude_->withdraw_approval(run_, event.request_id);
        if (!withdrawn.was_head) return true;
        if (withdrawn.next) {
            pump_.push(std::move(*withdrawn.next));
            return true;
        }
        return page_event(AgentEventKind::ApprovalCancelled);
    }

    bool on(AgentStreamEvent::ToolCall& event) {
        answer_candidate_.reset();
        if (cli_ != nullptr) {
            cli_->begin_tool_call(event.tool.call_id,
                                  PendingToolCall{event.tool.tool_name, event.tool.server, event.tool.tier});
        }
        pump_.push(std::move(event.tool));
        return true;
    }

    bool on(AgentStreamEvent::ToolResult& event) {
        answer_candidate_.reset();
        ToolEvent& result = event.tool;
        std::optional<PendingToolCall> call = cli_ != nullptr ? cli_->finish_tool_call(result.call_id) : std::nullopt;
        if (call) {
            result.tool_name = std::move(call->tool_name);
            result.server = std::move(call->server);
            result.tier = call->tier;
            if (result.tier == ReceiptTier::observe && !result.is_error) {
                if (tool_result_succeeded(result.data)) {
                    result.success = true;
                    result.state = ReceiptState::observed;
                    result.status = "observed";
                } else if (result.success == true && result.state == ReceiptState::accepted) {
                    result.state = ReceiptState::observed;
                }
            }
        }
        pump_.push(std::move(result));
        return true;
    }

    bool on(AgentStreamEvent::Failed& event) {
        outcome_.error_text = redact_secrets(event.text);
        if (input_.provider == Provider::Claude) close_child_stdin();
        return true;
    }

    bool on(AgentStreamEvent::Completed& event) {
        outcome_.completion_seen = true;
        if (input_.provider == Provider::Claude) {
            close_child_stdin();
            outcome_.final_text = non_blank_text(event.text);
        } else {
            outcome_.final_text = std::exchange(answer_candidate_, std::nullopt);
            // `codex exec` reports transient trouble ("Reconnecting... 2/5") as error lines and
            // carries on; a turn that completes afterwards has overcome it.
            outcome_.error_text.reset();
        }
        return true;
    }

    // A Claude program in stream-json input mode ends after its result once its input is closed.
    void close_child_stdin() {
        if (cli_ != nullptr) cli_->close_input();
    }

    AgentContext& agent_;
    CliStreamInput& input_;
    RunControl& run_;
    CliRunDriver* const cli_;
    ClaudeRunDriver* const claude_;
    CliStreamOutcome outcome_;
    std::optional<std::string> answer_candidate_;
    // Last: it ends, raising what is queued, while the rest of the handler is still there.
    EventPump pump_;
};

}  // namespace

std::vector<AgentStreamEvent> decode_claude_stdout_line(std::string_view line) {
    std::vector<AgentStreamEvent> events;
    // Lines of several content elements are the rare case; only they are parsed here as well.
    // A line that spells its names with escapes is always parsed.
    const bool may_split =
        line.find("\\u") != std::string_view::npos ||
        (line.find("\"content\"") != std::string_view::npos &&
         (line.find("\"assistant\"") != std::string_view::npos || line.find("\"user\"") != std::string_view::npos));
    if (may_split) {
        Result<Json> parsed = parse_json(line);
        if (parsed && parsed->is_object()) {
            const std::optional<std::string> type = string_member(*parsed, "type");
            Json* message = (type == "user" || type == "assistant") && parsed->contains("message")
                                ? &(*parsed)["message"]
                                : nullptr;
            Json* content = message != nullptr && message->is_object() && message->contains("content")
                                ? &(*message)["content"]
                                : nullptr;
            if (content != nullptr && content->is_array() && content->size() > 1) {
                const Json elements = std::move(*content);
                for (const Json& element : elements) {
                    *content = Json::array({element});
                    if (std::optional<AgentStreamEvent> event = parse_claude_line(dump_compact(*parsed))) {
                        events.push_back(std::move(*event));
                    }
                }
                return events;
            }
        }
        // The line as parsed here is the line as `parse_claude_line` would parse it again.
        if (parsed) {
            if (std::optional<AgentStreamEvent> event = parse_claude_value(std::move(*parsed))) {
                events.push_back(std::move(*event));
            }
            return events;
        }
    }
    if (std::optional<AgentStreamEvent> event = parse_claude_line(line)) events.push_back(std::move(*event));
    return events;
}

std::vector<AgentStreamEvent> decode_cli_line(Provider provider, std::string_view line) {
    if (provider == Provider::Claude) return decode_claude_stdout_line(line);
    std::vector<AgentStreamEvent> events;
    if (std::optional<AgentStreamEvent> event = parse_codex_exec_line(line)) events.push_back(std::move(*event));
    return events;
}

PendingApproval claude_pending_approval(const ClaudePermissionRequest& request) {
    PendingApproval approval;
    approval.request_id = request.request_id;
    std::string_view server = CLAUDE_SERVER_NAME;
    constexpr std::string_view mcp_prefix = "mcp__";
    const std::string_view tool_name = request.tool_name;
    if (tool_name.starts_with(mcp_prefix)) {
        std::string_view rest = tool_name.substr(mcp_prefix.size());
        rest = rest.substr(0, rest.find("__"));
        if (!rest.empty()) server = rest;
    }
    approval.server_name = clip_display_text(server);
    approval.tool_title = clip_display_text(request.display_name ? *request.display_name
                                            : request.title      ? *request.title
                                                                 : request.tool_name);
    if (request.title) {
        approval.message = clip_display_text(*request.title);
    } else if (request.description) {
        approval.message = clip_display_text(*request.description);
    } else if (request.decision_reason) {
        approval.message = clip_display_text(*request.decision_reason);
    } else {
        approval.message = clip_display_text(std::string(CLAUDE_APPROVAL_PROMPT_START) + request.tool_name +
                                             std::string(CLAUDE_APPROVAL_PROMPT_END));
    }
    approval.arguments = sanitize_json_value(request.input);
    return approval;
}

CliStreamOutcome parse_cli_stream(AgentContext& agent, CliStreamInput& input) {
    StreamHandler handler(agent, input);
    BufferedLineReader& reader = *input.stdout_reader;
    bool skipping = false;  // inside a line too long to read whole
    while (handler.live()) {
        if (!reader.has_line()) handler.hand_over_events();
        Result<std::string> line = reader.read_line(input.max_line_bytes);
        if (!line) {
            if (line.error() != "line_too_long") break;
            // The line holds no line feed except possibly as its last byte; drop what was read of
            // it and the rest up to its line feed.
            skipping = !reader.drop_buffered();
            continue;
        }
        if (line->empty()) break;  // the end of the stream
        if (skipping) {
            skipping = !line->ends_with('\n');
            continue;
        }
        const std::string_view text = strip_line_end(*line);
        if (!is_valid_utf8(text)) break;
        std::vector<AgentStreamEvent> events = decode_cli_line(input.provider, text);
        bool go_on = true;
        for (AgentStreamEvent& event : events) {
            if (!handler.handle(event)) {
                go_on = false;
                break;
            }
        }
        if (!go_on) break;
    }
    // Closing our end makes a program that still writes get a broken pipe instead of blocking.
    input.stdout_reader.reset();
    handler.finish_events();
    return handler.take_outcome();
}

void read_cli_stdout(AgentContext& agent, CliStreamInput input, OneShotSender<CliStreamOutcome> outcome) {
    (void)::pthread_setname_np(::pthread_self(), "zelk-run-stdout");
    CliStreamOutcome result = parse_cli_stream(agent, input);
    outcome.send(std::move(result));
}

std::optional<std::string> read_stderr_last_line(UniqueFd stderr_fd, const Interrupt* interrupt) {
    std::optional<std::string> kept;
    std::string current;     // the line being read, its last STDERR_LINE_MAX_BYTES at most
    bool started = false;    // some byte of the current line has been read
    bool truncated = false;  // the current line was longer than what is kept of it (its end)
    char buffer[STDERR_READ_BUFFER_BYTES];
    // Ends the line being read; false when it is not UTF-8, which ends reading like an error.
    const auto finish_line = [&](bool had_line_feed) {
        if (had_line_feed && !current.empty() && current.back() == '\r') current.pop_back();
        // The cut was at the front: a character split there goes.
        if (truncated) {
            std::size_t lead = 0;
            while (lead < 3 && lead < current.size() && (static_cast<unsigned char>(current[lead]) & 0xC0) == 0x80)
                ++lead;
            current.erase(0, lead);
        }
        if (!is_valid_utf8(current)) return false;
        kept = std::exchange(current, std::string());
        started = false;
        truncated = false;
        return true;
    };
    while (true) {
        const bool interrupted = interrupt != nullptr && !interrupt->wait_readable(stderr_fd.get());
        const ssize_t got = interrupted ? 0 : ::read(stderr_fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0 && started) (void)finish_line(false);
            break;
        }
        std::string_view chunk(buffer, static_cast<std::size_t>(got));
        bool ok = true;
        while (!chunk.empty()) {
            const std::size_t line_feed = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, line_feed);
            started = true;
            // An over-long line is kept by its end, where a program puts the error itself.
            current.append(piece);
            if (current.size() > STDERR_LINE_MAX_BYTES) {
                current.erase(0, current.size() - STDERR_LINE_MAX_BYTES);
                truncated = true;
            }
            if (line_feed == std::string_view::npos) break;
            if (!finish_line(true)) {
                ok = false;
                break;
            }
            chunk.remove_prefix(line_feed + 1);
        }
        if (!ok) break;
    }
    stderr_fd.reset();
    if (!kept) return std::nullopt;
    return redact_secrets(*kept);
}

void read_stderr_tail(UniqueFd stderr_fd, OneShotSender<std::optional<std::string>> last_line,
                      const Interrupt* interrupt) {
    last_line.send(read_stderr_last_line(std::move(stderr_fd), interrupt));
}

}  // namespace zelk
