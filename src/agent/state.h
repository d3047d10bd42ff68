// The one shared state of the local agent runs, the run records the page sees, and run ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "agent/tool_event.h"
#include "agent/types.h"
#include "base/json.h"
#include "base/process.h"

namespace zelk {

class ChildProcess;
// Defined by the Codex client (codex/connection.h).
struct CodexConnection;

inline constexpr std::size_t MAX_KEPT_RUNS = 8;
inline constexpr std::size_t RUN_TEXT_LIMIT_CHARS = 24'000;

// A Claude permission question waiting in a run's queue, with the approval the page is shown for it.
struct QueuedApproval {
    ClaudePermissionRequest request;
    PendingApproval approval;
};

// The live handle of a running run, shared by the supervisor, its readers and the bridge commands.
// Lock order where two are held: the child controller before `current_approval`, and
// `approval_queue` before `current_approval`.
struct RunControl {
    std::string window_label;  // the window that started the run: the target of its page events
    std::string run_id;
    std::string workspace_key;
    std::optional<std::string> actor_id;
    Provider provider = Provider::Claude;

    // The child-process controller of a command-line run.
    std::mutex child_mutex;
    std::shared_ptr<ChildProcess> child;
    bool is_cli = false;

    // Set for a run driven by the Codex app server.
    std::optional<std::string> codex_thread_id;
    std::optional<std::uint64_t> codex_connection_id;
    // The turn of an app-server run as far as a cancel needs it. A cancel may come before the turn id
    // does; whichever of the start and the cancel first sees both sends the one interrupt.
    struct CodexTurn {
        std::optional<std::string> turn_id;
        bool cancel_requested = false;
        bool interrupt_sent = false;
    };
    std::mutex codex_turn_mutex;
    CodexTurn codex_turn;

    std::atomic<bool> cancelled{false};
    std::uint64_t started_at = 0;  // UNIX milliseconds

    // Claude's permission questions in arrival order; the head is the one the page is asked.
    std::mutex approval_queue_mutex;
    std::deque<QueuedApproval> approval_queue;

    // The approvals of an app-server run in arrival order; the head is the one the page is asked.
    std::mutex codex_approvals_mutex;
    std::deque<PendingApproval> codex_approvals;

    std::mutex current_approval_mutex;
    std::optional<PendingApproval> current_approval;

    // Tool calls that have begun and wait for their result, by call id: what their result takes
    // from them.
    struct PendingToolCall {
        std::string tool_name;
        std::optional<std::string> server;
        ReceiptTier tier = ReceiptTier::operate;
    };
    std::mutex pending_tool_calls_mutex;
    std::map<std::string, PendingToolCall, std::less<>> pending_tool_calls;

    // The write end of the child's standard input; empty once closed.
    std::mutex child_stdin_mutex;
    UniqueFd child_stdin;

    // The run's receipts in their compact JSON text: one block each rather than a tree of members,
    // since a long run keeps every one of them.
    std::mutex run_receipts_mutex;
    std::vector<std::string> run_receipts;
    std::unordered_map<std::string, std::size_t> run_receipt_index;  // call id to its place in run_receipts
};

// One run's record for the page. The JSON form keeps this member order.
struct AgentRun {
    std::string run_id;
    std::string provider;
    std::string workspace_key;
    std::string actor_id;
    std::uint64_t revision = 0;
    std::string status = "running";
    std::string request;
    std::string partial_text;
    std::uint64_t partial_text_chars = 0;  // characters in partial_text; not part of the JSON form
    std::optional<std::string> final_text;
    std::optional<std::string> activity;
    std::optional<std::string> error;
    std::optional<Json> approval;
    std::vector<Json> receipts;
    // The string call ids of `receipts`, place for place; not part of the JSON form.
    std::vector<std::optional<std::string>> receipt_call_ids;
    std::uint64_t omitted_text_chars = 0;
    std::uint64_t omitted_receipt_count = 0;
    std::uint64_t started_at = 0;
    std::uint64_t updated_at = 0;
};

OrderedJson agent_run_to_json(const AgentRun& run);

// Every collection sits behind a lock of its own; no operation here holds two at once except
// `stored_threads` before `thread_history`.
struct LocalAgentState {
    std::mutex starts_in_progress_mutex;
    std::set<std::pair<std::string, std::string>> starts_in_progress;  // (provider name, workspaceKey)

    std::mutex active_runs_mutex;
    std::map<std::string, std::shared_ptr<RunControl>> active_runs;

    std::mutex stored_threads_mutex;
    std::map<std::string, StoredThread> stored_threads;  // by thread_key

    std::mutex thread_history_mutex;
    std::vector<StoredThread> thread_history;

    // The open Codex app-server connections, by thread_key. The connection type belongs to the
    // Codex client, the layer above; the runs only hold and let go of them.
    std::mutex codex_sessions_mutex;
    std::map<std::string, std::shared_ptr<CodexConnection>> codex_sessions;

    std::mutex run_history_mutex;
    std::deque<AgentRun> run_history;  // oldest at the front, at most MAX_KEPT_RUNS

    std::atomic<std::uint64_t> run_counter{0};
    std::atomic<bool> stores_loaded{false};
    // The thread stores are read from their files once; a caller that arrives while that load runs
    // waits for its end instead of seeing stores that are still empty.
    std::once_flag stores_load_once;
};

// The agent-run text for a lock that cannot be had.
inline constexpr const char* STATE_LOCKED_TEXT = "Lokal AI-status är låst";

// "local-<unix seconds>-<n>", n being the counter after an atomic increment. Thread-safe.
std::string next_run_id(LocalAgentState& state);

// Compact JSON array [provider, workspaceKey, actorId-or-null]: the key of a thread triple.
std::string thread_key(Provider provider, std::string_view workspace_key, const std::optional<std::string>& actor_id);

// The first RUN_TEXT_LIMIT_CHARS characters of `text` and the number of characters cut.
std::pair<std::string, std::uint64_t> clip_run_text(std::string_view text);

// Appends the record of a new run (only for runs with a non-empty actor) and keeps the newest
// MAX_KEPT_RUNS. The caller holds `run_history_mutex`. `request` is already redacted.
void push_run_record(std::deque<AgentRun>& run_history, std::string_view run_id, std::string_view provider,
                     std::string_view workspace_key, const std::optional<std::string>& actor_id,
                     std::string_view request, std::uint64_t now_ms);

}  // namespace zelk
