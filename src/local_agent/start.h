// Starting a local agent run from the page: the checks, the native start approval, the session
// choice, the agent folder, the run's loopback upload endpoint and the profile decision, then the
// launch: a Codex run on the app server (or, when that cannot be had, as a `codex exec` child), a
// Claude run as a `claude` child checked for the Vaskor profile before its first turn.
//
// A start either ends with a supervised run in `active_runs`, or leaves nothing behind: no child,
// no registered run, no upload endpoint that this start alone made, and no start guard.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "agent/context.h"
#include "agent/profile_check.h"
#include "agent/request.h"
#include "agent/run_supervisor.h"
#include "base/json.h"
#include "child/spawn.h"
#include "base/result.h"
#include "codex/app_server.h"
#include "upload/local_upload_mcp.h"

namespace zelk {

inline constexpr std::string_view START_JOB_FAILED_PREFIX = "Kunde inte starta den lokala agenten: ";

// What a start uses of the application. Empty functions take the real ones; tests replace them.
struct RunStartServices {
    AgentContext* agent = nullptr;
    UploadServers* upload_servers = nullptr;
    UploadContext upload;
    // The app-server side of Codex runs; its `agent` is `agent`.
    CodexRunContext codex;
    // `find_agent_cli`.
    std::function<Result<std::optional<std::string>>(Provider)> find_program;
    // `probe_cli_version`.
    std::function<std::optional<std::string>(const std::string& program)> probe_version;
    // `start_codex_run`.
    std::function<tl::expected<CodexRunStarted, CodexStartFailure>(const CodexRunContext&, const CodexRunInputs&)>
        start_codex;
    // `spawn_process`, for the command-line child.
    std::function<SpawnResult(const SpawnOptions&)> spawn;
    // `verify_vaskor_profile`, and how long the start waits for its verdict.
    ProfileVerifier verify_profile;
    std::chrono::milliseconds profile_timeout = PROFILE_CHECK_TIMEOUT;
    RunSupervisorOptions supervisor;
};

struct StartedRun {
    std::string run_id;
    bool resumed = false;
};

// The whole start, in the window `window_label`. Blocks (the native approval waits for the user):
// call it on a worker thread. Answers the run or the text the page is shown. Thread-safe.
Result<StartedRun> local_agent_start_blocking(const RunStartServices& services, const std::string& window_label,
                                              LocalAgentRequest request);

// The page's command: a diagnostics line before and after the start, and the answer
// {runId, resumed}. An exception out of the start answers START_JOB_FAILED_PREFIX and its text, with
// no second diagnostics line. Blocks. Thread-safe.
Result<OrderedJson> local_agent_start(const RunStartServices& services, const std::string& window_label,
                                      LocalAgentRequest request);

}  // namespace zelk
