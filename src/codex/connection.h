// One running Codex app server and the JSON-RPC line transport to it.
//
// A `CodexConnection` is the one owner of what the threads that serve one `codex app-server
// --stdio` child share: its pipes, the requests waiting for their answers, the server requests
// waiting for the user, the remembered policies of its threads, the turn it is running and the
// flags that tell whether it is still usable. Its locks are its own; callers use its methods. It is
// shared by reference count between the sessions table (sessions.h), a run start and the stdout
// reader; the watchdog holds only a weak reference. The table owns the connection's threads;
// closing the connection makes each of them end.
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
#include <utility>
#include <variant>
#include <vector>

#include "agent/receipt_tiers.h"
#include "agent/types.h"
#include "base/clock.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/language.h"
#include "base/line_reader.h"
#include "child/child_process.h"
#include "base/result.h"

namespace zelk {

struct AgentContext;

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
inline constexpr std::string_view CODEX_BUSY_TEXT = "Codex arbetar redan i denna workspace";
inline constexpr std::string_view BACKLOG_OVERFLOW_TEXT =
    "För många händelser före Codex startkvitto; kontrollera sparade resultat.";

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
    // The outcome of one finished tool call.
    struct Receipt {
        std::string call_id;
        std::string action;
        ReceiptTier tier = ReceiptTier::operate;
        ReceiptState state = ReceiptState::unknown;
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
// connection's own threads, and by the run start and the page's answers, always inside the
// connection's `serialized`: one call at a time per connection.
using CodexEventSink = std::function<void(std::uint64_t serial, CodexSessionEvent event)>;

// What a connection uses of the world. Shared, read-only once a connection has it.
struct CodexEnvironment {
    // The source of "now" for the watchdog's limits and the turn's progress; null: the process clock.
    std::shared_ptr<const Clock> clock;
    // The answer wait of every request but `turn/start`, and of `turn/start`.
    std::chrono::milliseconds request_timeout = CODEX_REQUEST_TIMEOUT;
    std::chrono::milliseconds turn_start_timeout = CODEX_TURN_START_TIMEOUT;
    // The pause before each watchdog tick; null: one second of real time.
    std::function<void()> watchdog_pause;
    // The longest line read from the app server's output and standard error.
    std::size_t max_line_bytes = CODEX_LINE_MAX_BYTES;

    std::chrono::steady_clock::time_point now() const;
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

// The last non-blank line the app server wrote to its standard error, kept by the collector
// thread (`collect_codex_stderr`) until the output ends. Thread-safe.
class CodexStderrTail {
public:
    // Keeps `line` in place of the one kept before.
    void keep(std::string line);
    // The collector has reached the end of the output: wakes those who wait for it.
    void finish();
    bool finished() const;
    // Waits until the collector has finished, at most `limit`.
    void wait_finished(std::chrono::milliseconds limit) const;
    // The line kept last, if any.
    std::optional<std::string> get() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable finished_cv_;
    std::optional<std::string> text_;
    bool finished_ = false;
};

// The answer one request waits for: the result, or an error text. Filled at most once.
// Thread-safe.
class CodexRequestWaiter {
public:
    // Fills the outcome unless it has one already.
    void deliver(Result<Json> outcome);
    // A copy of the outcome once it has come.
    std::optional<Result<Json>> outcome() const;
    // Waits until the outcome has come or `deadline` has passed, and takes the outcome out.
    std::optional<Result<Json>> take_until(std::chrono::steady_clock::time_point deadline);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Result<Json>> outcome_;
};

// What a connection is made of besides its environment; fixed for its life.
struct CodexConnectionSetup {
    std::uint64_t serial = 0;
    CodexEventSink sink;
    bool profile_mode = false;
    std::optional<CodexUploadEndpoint> upload_endpoint;
    // The app server (none for a connection over a test's pipe) and its standard input.
    ChildProcess child;
    UniqueFd input;
    // The agent context whose language the confirmation texts of server requests are written in;
    // null: Swedish. Must outlive the connection.
    const AgentContext* agent = nullptr;
};

// What reaches the run goes through `serialized`: its body runs under the connection's
// notification lock, which no other method takes, so the app server's messages, the start's
// replay, the page's answers and the watchdog's verdicts reach the run one at a time and in the
// order they were decided. Every other method takes one lock of the connection at a time, briefly
// (only `answer_interaction` holds the interactions' lock while it writes the answer), so any of
// them may be called inside a `serialized` body, and the lock order needs nothing of the callers
// but this: a function that `visit_turn` or `answer_interaction` calls with its lock held calls no
// method of the connection. The event sink is called only inside a `serialized` body: a sink must
// never wait for anything that needs `serialized`.
class CodexConnection {
public:
    // What a body run by `serialized` is given: what shows that the notification lock is held, and
    // the only way to the run's events.
    class Hold {
    public:
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        // Sends one event to the sink.
        void emit(CodexSessionEvent event) const;

    private:
        friend class CodexConnection;
        explicit Hold(const CodexConnection& connection) : connection_(connection) {}
        const CodexConnection& connection_;
    };

    CodexConnection(std::shared_ptr<const CodexEnvironment> environment, CodexConnectionSetup setup);
    // The last holder is gone: closes the connection (see `close`).
    ~CodexConnection();
    CodexConnection(const CodexConnection&) = delete;
    CodexConnection& operator=(const CodexConnection&) = delete;

    // ---- fixed for the connection's life; read without a lock ------------------------------------
    std::uint64_t serial() const { return serial_; }
    const CodexEnvironment& environment() const { return *environment_; }
    bool profile_mode() const { return profile_mode_; }
    const std::optional<CodexUploadEndpoint>& upload_endpoint() const { return upload_endpoint_; }
    // Where the collector keeps the app server's last standard-error line.
    const std::shared_ptr<CodexStderrTail>& stderr_tail() const { return stderr_tail_; }
    // Raised when the connection is closed: the reader, the collector and the watchdog stop waiting.
    std::shared_ptr<const Interrupt> interrupt() const { return interrupt_; }
    // The language of the confirmation texts, asked anew each time. Thread-safe.
    Language language() const;

    // ---- the notification lock -------------------------------------------------------------------
    // Runs `body` with the notification lock held and answers what it answers. `body` gets the
    // connection's `Hold`; it may call every method of the connection but `serialized`. Thread-safe.
    template <typename Body>
    decltype(auto) serialized(Body&& body) {
        std::lock_guard lock(notification_mutex_);
        const Hold hold(*this);
        return std::forward<Body>(body)(hold);
    }

    // ---- the transport ---------------------------------------------------------------------------
    // The next number of the counter shared by the requests and the pending interactions (the first
    // is 1). Thread-safe.
    std::uint64_t next_id();
    // Writes one message as a compact JSON line with sorted keys. Fails with the connection-ended
    // text once the connection is closed or its output ended, or with the system's text of a failed
    // write. Lines of different threads never interleave. Thread-safe.
    Status write(const Json& message);
    // Numbers a request, registers the waiter of its answer and writes it; on a failed write
    // nothing stays registered. The answer, or the end of the output, fills the waiter. Thread-safe.
    Result<std::shared_ptr<CodexRequestWaiter>> start_request(std::string_view method, const Json& params);
    // Sends a request and blocks until its answer, the time-out, or the end of the connection.
    // Answers the server's `result`, or an error text: the server's own (redacted) message,
    // "Codex app-server avvisade anropet", "Codex app-server svarade inte på {method}", the
    // connection-ended text, or the app server's last standard-error line when it went away. An
    // answer that comes after its time-out is dropped. Thread-safe; no lock is held while waiting.
    Result<Json> send_request(std::string_view method, const Json& params, std::chrono::milliseconds timeout);
    // Hands the answer to the request `id` to its waiter; dropped when none waits. Thread-safe.
    void deliver_answer(std::uint64_t id, Result<Json> outcome);
    // Fails every request still waiting with `text`. Thread-safe.
    void fail_requests(const std::string& text);
    // How many requests wait for their answers. Thread-safe.
    std::size_t waiting_requests() const;

    // Marks the connection closed, wakes its threads, kills the app server's whole process group,
    // reaps the app server (within CHILD_END_GRACE, or by `deadline`) and closes its standard
    // input. Never fails, never blocks on a writer; closing twice is harmless. May be called inside
    // `serialized` and with the sessions table locked. Thread-safe.
    void close();
    void close(std::chrono::steady_clock::time_point deadline);
    // The first half of a close: the connection is marked closed, its threads woken and the app
    // server told to end, and nothing is waited for. Many connections are closed together by
    // telling each first and then closing each by one shared deadline. Thread-safe.
    void begin_close();
    bool closed() const { return closed_.load(); }
    // The stdout reader has reached the end of the output (or given up on it). Thread-safe.
    void end_output() { output_ended_.store(true); }
    bool output_ended() const { return output_ended_.load(); }
    // Whether the app server has not exited yet (false when it cannot be told). Thread-safe.
    bool app_server_running();
    // Whether the app server's supervisor was killed from outside (`ChildProcess::try_wait`): the
    // server is gone then, while what it started may still hold its output open. Thread-safe.
    bool app_server_lost();

    // ---- the turn --------------------------------------------------------------------------------
    // Claims the connection for a turn of the thread whose id is not known yet: from now on the
    // messages of the thread are held back (`hold_back`) until `bind_turn`. Fails with the
    // connection-ended text once the connection is closed or its output ended, or with
    // CODEX_BUSY_TEXT while another turn runs. Thread-safe.
    Status claim_turn(const Hold& hold, const std::string& thread_id);
    // Gives the claimed turn of the thread its id and answers what was held back for it, oldest
    // first, for the caller to handle inside the same hold; nothing when the running turn is not of
    // that thread. Thread-safe.
    std::deque<BackloggedMessage> bind_turn(const Hold& hold, const std::string& thread_id, const std::string& turn_id);
    // Keeps the message for later when the running turn waits for its id and the message names its
    // thread (`thread_id`); past MAX_TURN_BACKLOG the oldest goes and the turn's error says so.
    // Answers whether it was kept. Thread-safe.
    bool hold_back(const std::optional<std::string>& thread_id, BackloggedMessage message);
    // Ends the running turn and answers it (none when no turn runs). Thread-safe.
    std::optional<ActiveTurn> take_turn();
    bool has_turn() const;
    // Calls `use` with the running turn (none when no turn runs) and answers what it answers, the
    // turn locked throughout: `use` calls no method of the connection. Thread-safe.
    template <typename Use>
    decltype(auto) visit_turn(Use&& use) {
        std::lock_guard lock(active_turn_mutex_);
        return std::forward<Use>(use)(active_turn_);
    }
    // Marks the running turn as moving: resets both poll counters and the progress instant.
    // Thread-safe.
    void note_progress();
    // A notice that the thread's status changed, for the watchdog's next tick. Thread-safe.
    void note_status_changed() { status_changed_.store(true); }
    bool status_changed() const { return status_changed_.load(); }
    // Whether a status change was noted since the last call, and forgets it. Thread-safe.
    bool take_status_changed() { return status_changed_.exchange(false); }

    // ---- server requests waiting for the page (by page request id, in byte order) -----------------
    void add_interaction(std::string request_id, PendingInteraction interaction);
    // Whether the interaction is pending; when it is, its confirmation (if any) is copied into
    // `confirmation` (may be null). Thread-safe.
    bool interaction_pending(std::string_view request_id,
                             std::optional<InteractionConfirmation>* confirmation = nullptr) const;
    bool has_interactions() const;
    // Writes the answer `result` makes of the pending interaction and takes the interaction out.
    // Answers false, writing nothing, when it is not pending; the write's error when the write
    // fails, and then the interaction stays pending. Thread-safe.
    Result<bool> answer_interaction(const Hold& hold, std::string_view request_id,
                                    const std::function<Json(const PendingInteraction&)>& result);
    // Takes out every interaction created more than `limit` before `now`, in request-id byte order.
    // Thread-safe.
    std::vector<std::pair<std::string, PendingInteraction>> take_expired_interactions(
        std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration limit);
    // Drops every pending interaction without answering it. Thread-safe.
    void drop_interactions();

    // ---- what the connection remembers of its threads and items ----------------------------------
    // Remembers the thread's own policies from its start or resume answer, unless a turn of this
    // connection has overridden them. Thread-safe.
    void remember_thread_policy(const std::string& thread_id, std::optional<Json> approval_policy,
                                std::optional<Json> sandbox);
    std::optional<ThreadPolicy> thread_policy(const std::string& thread_id) const;
    // Records whether the policy a turn just set overrides the thread's own. Thread-safe.
    void set_thread_policy_overridden(const std::string& thread_id, bool overridden);
    // Keeps the paths of a file-change item for its approval prompt; past FILE_CHANGE_PATHS_LIMIT
    // items the ones kept before are forgotten. Thread-safe.
    void keep_file_change_paths(const std::string& item_id, std::vector<std::string> paths);
    std::optional<std::vector<std::string>> file_change_paths(const std::string& item_id) const;

private:
    // Numbers the request, registers `waiter` under its id and writes it; answers the id.
    Result<std::uint64_t> write_request(std::string_view method, const Json& params,
                                        std::shared_ptr<CodexRequestWaiter> waiter);
    void forget_request(std::uint64_t id);

    const std::uint64_t serial_;
    const std::shared_ptr<const CodexEnvironment> environment_;
    const CodexEventSink sink_;
    const bool profile_mode_;
    const std::optional<CodexUploadEndpoint> upload_endpoint_;
    const AgentContext* const agent_;
    const std::shared_ptr<CodexStderrTail> stderr_tail_ = std::make_shared<CodexStderrTail>();
    const std::shared_ptr<Interrupt> interrupt_ = std::make_shared<Interrupt>();

    std::mutex notification_mutex_;

    std::mutex child_mutex_;
    ChildProcess child_;

    std::mutex stdin_mutex_;
    UniqueFd stdin_fd_;

    mutable std::mutex pending_requests_mutex_;
    std::map<std::uint64_t, std::shared_ptr<CodexRequestWaiter>> pending_requests_;

    mutable std::mutex pending_interactions_mutex_;
    std::map<std::string, PendingInteraction, std::less<>> pending_interactions_;

    mutable std::mutex file_change_paths_mutex_;
    std::map<std::string, std::vector<std::string>> file_change_paths_;

    mutable std::mutex thread_policies_mutex_;
    std::map<std::string, ThreadPolicy> thread_policies_;

    mutable std::mutex active_turn_mutex_;
    std::optional<ActiveTurn> active_turn_;

    std::atomic<std::uint64_t> next_id_{1};
    std::atomic<bool> closed_{false};
    std::atomic<bool> output_ended_{false};
    std::atomic<bool> status_changed_{false};
};

// The next value of the process-wide connection counter (the first is 1). Thread-safe.
std::uint64_t next_codex_connection_serial();

// Body of the stderr collector thread: keeps the last non-blank, redacted line (its first 1,500
// characters) in `tail` until the output ends, is not valid UTF-8 or `interrupt` (may be null) is
// raised, then closes the descriptor and finishes the tail. A line longer than `max_line_bytes` is
// skipped.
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
