// One running Codex app server and the JSON-RPC line transport to it.
//
// A `CodexConnection` is the shared state of one `codex app-server --stdio` child: its pipes, the
// requests waiting for their answers, the server requests waiting for the user, the remembered
// policies of its threads, the turn it is running and the flags that tell whether it is still
// usable. It is shared by reference count between the sessions table (sessions.h), a run start and
// the stdout reader; the watchdog holds only a weak reference. The table owns the connection's
// threads; closing the connection makes each of them end.
//
// Lock order on a connection: `notification_mutex` first; every other lock of the connection is
// then held alone and briefly. The event sink is called with only `notification_mutex` held, so a
// sink must never wait for anything that needs it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/types.h"
#include "base/clock.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/language.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/result.h"

namespace zelk {

inline constexpr std::chrono::seconds CODEX_REQUEST_TIMEOUT{20};
inline constexpr std::chrono::seconds CODEX_TURN_START_TIMEOUT{45};
// The longest line of the app server's output read whole, line feed included: the cap of the
// command-line runs' output lines. A longer answer or notification cannot be read, so it ends the
// connection (CODEX_LINE_TOO_LONG_TEXT); a longer line on standard error is skipped.
inline constexpr std::size_t CODEX_LINE_MAX_BYTES = 64 * 1024 * 1024;
inline constexpr std::size_t STDERR_TAIL_MAX_CHARS = 1500;
inline constexpr std::size_t MAX_TURN_BACKLOG = 2048;
inline constexpr std::size_t FILE_CHANGE_PATHS_LIMIT = 64;

inline constexpr std::string_view CODEX_STATUS_LOCKED_TEXT = "Codex app-server-status är låst";
inline constexpr std::string_view CODEX_EXITED_TEXT = "Codex app-server avslutades oväntat";
inline constexpr std::string_view CODEX_CONNECTION_ENDED_TEXT =
    "Anslutningen till Codex har avslutats. Skicka ett nytt meddelande för att återansluta.";
inline constexpr std::string_view CODEX_REJECTED_TEXT = "Codex app-server avvisade anropet";
inline constexpr std::string_view CODEX_LINE_TOO_LONG_TEXT =
    "Codex app-server skickade ett meddelande som är större än 64 MiB";

// "Codex app-server svarade inte på {method}".
std::string codex_no_answer_text(std::string_view method);

// A question of the app server's user-input request, cleaned for the page.
struct CodexQuestion {
    std::string id;
    std::string header;
    std::string question;
    std::vector<ApprovalOption> options;
    bool is_secret = false;

    bool operator==(const CodexQuestion&) const = default;
};

// Everything a Codex connection reports to the run it serves.
struct CodexSessionEvent {
    // Tool calls starting or progressing, and the watchdog's expiry notice.
    struct Activity {
        std::string text;
    };
    // A piece of the answer being written.
    struct Delta {
        std::string text;
    };
    // The turn's final answer.
    struct Message {
        std::string text;
    };
    // The outcome of one finished tool call. `tier` is a `ReceiptTier` name, `state` a
    // `ReceiptState` name.
    struct Receipt {
        std::string call_id;
        std::string action;
        std::string tier;
        std::string state;
        std::optional<std::string> server;
        std::optional<std::string> result_status;
        Json result;
        bool success = false;
    };
    // A server request that waits for the user's allow or deny.
    struct Approval {
        std::string request_id;
        std::string server_name;
        std::string tool_title;
        std::string message;
        Json arguments;
    };
    // A server request that waits for the user's answers.
    struct Question {
        std::string request_id;
        std::vector<CodexQuestion> questions;
    };
    // The server no longer waits for the answer of this request.
    struct ApprovalWithdrawn {
        std::string request_id;
    };
    // The turn ended with this status.
    struct TurnFinished {
        std::string status;
        std::optional<std::string> error;
    };
    // The run cannot go on.
    struct Error {
        std::string text;
    };

    std::variant<Activity, Delta, Message, Receipt, Approval, Question, ApprovalWithdrawn, TurnFinished, Error> value;
};

// Receives every event of a connection together with the connection's serial. Called on the
// connection's own threads under its `notification_mutex`, one call at a time per connection.
using CodexEventSink = std::function<void(std::uint64_t serial, CodexSessionEvent event)>;

// What a connection uses of the world. Shared, read-only once a connection has it.
struct CodexEnvironment {
    // The source of "now" for the watchdog's limits and the turn's progress; null: the process clock.
    std::shared_ptr<const Clock> clock;
    // Chooses the language of the confirmation texts of server requests; null: Swedish.
    std::function<bool()> prefers_swedish;
    // The answer wait of every request but `turn/start`, and of `turn/start`.
    std::chrono::milliseconds request_timeout = CODEX_REQUEST_TIMEOUT;
    std::chrono::milliseconds turn_start_timeout = CODEX_TURN_START_TIMEOUT;
    // The pause before each watchdog tick; null: one second of real time.
    std::function<void()> watchdog_pause;
    // The longest line read from the app server's output and standard error.
    std::size_t max_line_bytes = CODEX_LINE_MAX_BYTES;

    std::chrono::steady_clock::time_point now() const;
    // The language of the confirmation texts (see `prefers_swedish`).
    Language language() const;
};

// The loopback upload endpoint an app server was configured with.
struct CodexUploadEndpoint {
    std::string url;
    std::string token;
};

// The thread's own approval and sandbox policies, remembered from its start or resume answer.
struct ThreadPolicy {
    std::optional<Json> approval_policy;
    std::optional<Json> sandbox;
    // The policy currently in force on the server is one a turn set for `edits` or `bypass`.
    bool overridden = false;
};

// A message of the turn's thread that came before the turn id was known: a notification, or a
// server request (with its id).
struct BackloggedMessage {
    std::string method;
    Json params;
    std::optional<Json> request_id;
};

// The turn a connection runs.
struct ActiveTurn {
    std::string thread_id;
    // Messages of the thread held back until the turn id is known, oldest first.
    std::deque<BackloggedMessage> backlog;
    std::optional<std::string> turn_id;
    std::optional<std::string> final_answer_candidate;
    std::optional<std::string> error;
    std::optional<std::string> last_delta_item_id;
    std::chrono::steady_clock::time_point last_progress;
    std::uint8_t failed_polls = 0;
    std::uint8_t inactive_polls = 0;
};

// What the user is asked to confirm natively before an allow is sent.
enum class InteractionAction { RunCommand, ChangeFiles, BroaderAccess, UseTool };

struct InteractionConfirmation {
    InteractionAction action = InteractionAction::RunCommand;
    std::string tool_name;  // UseTool only
    std::string detail;
};

// How a server request is answered.
struct InteractionKind {
    enum class Type { McpElicitation, Decision, LegacyDecision, Permissions, UserInput };
    Type type = Type::Decision;
    Json permissions;                       // Permissions: the requested permissions
    std::vector<std::string> question_ids;  // UserInput: the ids of the parsed questions, in order
};

// A server request waiting for the page's answer.
struct PendingInteraction {
    std::optional<InteractionConfirmation> confirmation;
    std::chrono::steady_clock::time_point created;
    Json request_id;  // the server's own id, echoed in the answer
    InteractionKind kind;
};

// The last non-blank line the app server wrote to its standard error.
struct CodexStderrTail {
    std::mutex mutex;
    std::condition_variable finished_cv;
    std::optional<std::string> text;
    bool finished = false;  // the collector has reached the end of the output

    std::optional<std::string> get();
};

// One answer a request waits for: the result, or an error text. Filled at most once.
struct CodexRequestWaiter {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<Json>> outcome;
    bool abandoned = false;

    void deliver(Result<Json> value);
    void abandon();
};

struct CodexConnection {
    CodexConnection(std::uint64_t serial, std::shared_ptr<const CodexEnvironment> environment, CodexEventSink sink,
                    bool profile_mode, std::optional<CodexUploadEndpoint> upload_endpoint);
    ~CodexConnection();
    CodexConnection(const CodexConnection&) = delete;
    CodexConnection& operator=(const CodexConnection&) = delete;

    const std::uint64_t serial;
    const std::shared_ptr<const CodexEnvironment> environment;
    const CodexEventSink event_sink;
    const bool profile_mode;
    const std::optional<CodexUploadEndpoint> upload_endpoint;
    const std::shared_ptr<CodexStderrTail> stderr_tail = std::make_shared<CodexStderrTail>();
    // Raised when the connection is closed: the reader, the collector and the watchdog stop waiting.
    const std::shared_ptr<Interrupt> interrupt = std::make_shared<Interrupt>();

    std::mutex notification_mutex;

    std::mutex child_mutex;
    ChildProcess child;

    std::mutex stdin_mutex;
    UniqueFd stdin_fd;

    std::mutex pending_requests_mutex;
    std::map<std::uint64_t, std::shared_ptr<CodexRequestWaiter>> pending_requests;

    std::mutex pending_interactions_mutex;
    std::map<std::string, PendingInteraction> pending_interactions;  // by page request id, in byte order

    std::mutex file_change_paths_mutex;
    std::map<std::string, std::vector<std::string>> file_change_paths;

    std::mutex thread_policies_mutex;
    std::map<std::string, ThreadPolicy> thread_policies;

    std::mutex active_turn_mutex;
    std::optional<ActiveTurn> active_turn;

    std::atomic<std::uint64_t> next_request_id{1};
    std::atomic<bool> closed{false};
    std::atomic<bool> output_ended{false};
    std::atomic<bool> status_changed{false};

    // Sends one event to the sink. The caller holds `notification_mutex`.
    void emit(CodexSessionEvent::Activity event) { emit_event({std::move(event)}); }
    void emit_event(CodexSessionEvent event);
};

// The next value of the process-wide connection counter (the first is 1). Thread-safe.
std::uint64_t next_codex_connection_serial();

// Sends a request and blocks until its answer, the time-out, or the end of the connection. Answers
// the server's `result`, or an error text: the server's own (redacted) message, "Codex app-server
// avvisade anropet", "Codex app-server svarade inte på {method}", the connection-ended text, or the
// app server's last standard-error line when it went away. An answer that comes after its time-out
// is dropped. Thread-safe; no lock is held while waiting.
Result<Json> send_codex_request(CodexConnection& connection, std::string_view method, const Json& params,
                                std::chrono::milliseconds timeout);

// Writes one message as a compact JSON line with sorted keys. Fails with the connection-ended text
// once the connection is closed or its output ended, or with the system's text of a failed write.
// Lines of different threads never interleave. Thread-safe.
Status write_codex_message(CodexConnection& connection, const Json& message);

// Marks the connection closed, wakes its threads, kills the app server's whole process group, reaps
// the app server and closes its standard input. Never fails, never blocks on a writer; closing twice is harmless.
// Takes no lock but the child's (and the input's only when it is free), so it may be called with
// `notification_mutex` or the sessions map held. Thread-safe.
void close_codex_connection(CodexConnection& connection);

// Body of the stderr collector thread: keeps the last non-blank, redacted line (its first 1,500
// characters) in `tail` until the output ends, is not valid UTF-8 or `interrupt` (may be null) is
// raised, then closes the descriptor. A line longer than `max_line_bytes` is skipped.
void collect_codex_stderr(std::shared_ptr<CodexStderrTail> tail, UniqueFd fd,
                          std::shared_ptr<const Interrupt> interrupt = nullptr,
                          std::size_t max_line_bytes = CODEX_LINE_MAX_BYTES);

// Reads the app server's output one line at a time, in time linear in the bytes read; a line ends
// at "\n", which is dropped together with a "\r" in front of it. Never holds much more than one
// line of `max_line_bytes`. Not synchronised.
class CodexLineReader {
public:
    // A raised `interrupt` (may be null) reads as the end of the output.
    explicit CodexLineReader(UniqueFd fd, std::shared_ptr<const Interrupt> interrupt = nullptr,
                             std::size_t max_line_bytes = CODEX_LINE_MAX_BYTES);
    // The next line, or none at the end of the output or on a read error; a last line without a line
    // feed is still returned. A line longer than `max_line_bytes` (line feed included) fails with
    // CODEX_LINE_TOO_LONG_TEXT, once; the next call goes on after that line.
    Result<std::optional<std::string>> next();
    // How many bytes the searches for line ends have looked at: each byte read once.
    std::size_t bytes_searched() const { return reader_.bytes_searched(); }

private:
    BufferedLineReader reader_;
    std::size_t max_line_bytes_;
    bool skipping_ = false;  // inside the rest of a line that was too long
};

}  // namespace zelk
