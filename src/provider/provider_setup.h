// Installing an agent program and signing it in: the one-setup-per-provider guard, the progress
// events of the page, the runner of the setup command, and the two commands themselves.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "provider/provider_status.h"
#include "agent/types.h"
#include "base/json.h"
#include "child/spawn.h"
#include "base/result.h"

namespace zelk {

struct AgentContext;
class PageEventSink;

inline constexpr std::string_view SETUP_EVENT_NAME = "zelk:local-agent-setup";
// The search path of the install scripts: the system's folders only.
inline constexpr std::string_view SETUP_PATH = "/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr std::size_t SETUP_TAIL_LINES = 6;
inline constexpr std::size_t SETUP_LINE_MAX_CHARS = 200;
inline constexpr std::size_t SETUP_FAILURE_TAIL_CHARS = 400;
inline constexpr std::size_t INSTALL_SCRIPT_LIMIT_BYTES = 524'288;
inline constexpr std::string_view PROVIDER_SETUP_FOLDER = "provider-setup";

enum class SetupStage { Install, SignIn };

// What a setup event tells: a line of progress, the setup's success or its failure.
enum class SetupEventKind { Step, Done, Error };

struct ProviderSetupEvent {
    Provider provider = Provider::Claude;
    SetupStage stage = SetupStage::Install;
    SetupEventKind kind = SetupEventKind::Step;  // "step", "done" or "error" on the page
    std::optional<std::string> text;             // null for Done
};

// {provider, stage, kind, text} in this order.
OrderedJson setup_event_json(const ProviderSetupEvent& event);

// Sends the event to the window's page (the sink delivers it only on the Vaskor origin). Thread-safe.
void emit_setup_event(PageEventSink* events, const std::string& window_label, const ProviderSetupEvent& event);
void emit_setup_step(PageEventSink* events, const std::string& window_label, Provider provider, SetupStage stage,
                     std::string text);
// One "done" or "error" event for the setup's result; answers the result unchanged.
Status emit_setup_result(PageEventSink* events, const std::string& window_label, Provider provider, SetupStage stage,
                         Status result);

// Marks the provider's setup as running: its key ("codex" or "claude"), or "{name} förbereds redan"
// when an install or sign-in of it runs already. Thread-safe.
Result<std::string> begin_provider_setup(Provider provider);
// Removes the mark; a missing key is no error. Thread-safe.
void end_provider_setup(std::string_view key);

// Holds a provider's setup mark and releases it when it goes away, on every path. Move-only.
class ProviderSetupGuard {
public:
    static Result<ProviderSetupGuard> acquire(Provider provider);
    ProviderSetupGuard(ProviderSetupGuard&& other) noexcept : key_(std::move(other.key_)) { other.key_.reset(); }
    ProviderSetupGuard& operator=(ProviderSetupGuard&&) = delete;
    ~ProviderSetupGuard();

private:
    explicit ProviderSetupGuard(std::string key) : key_(std::move(key)) {}
    std::optional<std::string> key_;
};

// A line of setup output as the page sees it: redacted, leading "==> " markers removed, trimmed,
// cut to 200 characters; none when nothing is left. Thread-safe.
std::optional<std::string> clean_setup_line(std::string_view line);

struct ProviderSetupLimits {
    std::chrono::milliseconds install_timeout{std::chrono::seconds(600)};
    std::chrono::milliseconds sign_in_timeout{std::chrono::seconds(300)};
    std::chrono::milliseconds poll{150};
    // How long output is still read after the command has ended.
    std::chrono::milliseconds drain{std::chrono::seconds(2)};
    // The sign-in status query and the download each get a limit of their own.
    std::chrono::milliseconds probe_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds download_timeout{std::chrono::seconds(90)};
};

// Runs the prepared command in a process group of its own with no input; every cleaned output
// line becomes a "step" event; the time limit of the stage kills the whole group. Nothing on
// success, else the failure text with the last output lines. Blocks.
Status run_setup_command(PageEventSink* events, const std::string& window_label, Provider provider, SetupStage stage,
                         SpawnOptions command, const ProviderSetupLimits& limits = {});

// Whether the program is signed in to its vendor's account. Never fails. Blocks up to the probe limit.
AccountState probe_sign_in(Provider provider, const ProviderSetupLimits& limits = {});
AccountState probe_sign_in_with(const std::filesystem::path& program, Provider provider,
                                const ProviderSetupLimits& limits = {});

// Whether the program under ~/.local/bin belongs to the vendor's own managed install. Reads HOME
// and CODEX_HOME from the environment given. Thread-safe.
bool is_vendor_managed_install(Provider provider, const std::optional<std::string>& home,
                               const std::optional<std::string>& codex_home);
bool is_vendor_managed_install(Provider provider);

// The vendor's official install script.
std::string install_script_url(Provider provider);

struct InstallOptions {
    // The script's address; the vendor's when none. Only HTTPS is ever fetched.
    std::optional<std::string> script_url;
    ProviderSetupLimits limits;
};

// Asks the user, downloads the script into a private folder, checks it, runs it and looks for the
// program again. Blocks for the question, the download and the script.
Status local_agent_install_blocking(AgentContext& agent, const std::string& window_label, Provider provider,
                                    const InstallOptions& options = {});

// Signs the program in through its own browser login unless it is signed in already. Blocks.
Status local_agent_sign_in_blocking(AgentContext& agent, const std::string& window_label, Provider provider,
                                    const ProviderSetupLimits& limits = {});

// The commands as the page calls them: the guard, the blocking body, the final event. The sign-in
// calls `bring_to_front` (may be empty) before its final event. Blocks.
Result<OrderedJson> local_agent_install(AgentContext& agent, const std::string& window_label, Provider provider,
                                        const InstallOptions& options = {});
Result<OrderedJson> local_agent_sign_in(AgentContext& agent, const std::string& window_label, Provider provider,
                                        const std::function<void()>& bring_to_front,
                                        const ProviderSetupLimits& limits = {});

}  // namespace zelk
