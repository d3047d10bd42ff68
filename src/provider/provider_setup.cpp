/*
 * Installs an agent program or signs the user in to it, while the page follows along through
 * events. Both commands first take a mark for the provider, do their blocking work, release the
 * mark and then send a final done or error event. An install asks for consent, downloads a script
 * into a private folder, checks it, runs it and looks for the program again; a sign-in probes the
 * account before and after the login. Both run their command through one function that turns
 * output lines into step events and keeps the last ones for the failure text. The set of marks is
 * shared by all threads and guarded by one mutex.
 */
#include "provider/provider_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>

#include "provider/child_watch.h"
#include "agent/command.h"
#include "agent/context.h"
#include "agent/discovery.h"
#include "provider/mcp_connection.h"
#include "agent/redaction.h"
#include "base/utf8.h"
#include "child/children.h"
#include "base/os_error.h"
#include "services/locale_prompts.h"
#include "services/page_events.h"

namespace zelk {

namespace {

std::mutex& setup_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The set has no lock of its own: hold setup_mutex() while using the reference. The keys are
// provider names, so each provider has at most one setup running, while different providers may
// run side by side.
std::set<std::string>& setups_in_progress() {
    static std::set<std::string> keys;
    return keys;
}

std::string display(Provider provider) { return std::string(provider_display_name(provider)); }

std::string_view stage_name(SetupStage stage) { return stage == SetupStage::Install ? "install" : "sign_in"; }

std::string_view event_kind_name(SetupEventKind kind) {
    switch (kind) {
        case SetupEventKind::Step: return "step";
        case SetupEventKind::Done: return "done";
        case SetupEventKind::Error: return "error";
    }
    // Reached only by a value outside the enumeration, which the page then sees as an error.
    return "error";
}

// The wording of the consent dialog and the shell that runs the script. The views point at string
// literals, so the struct can be copied freely.
struct InstallFacts {
    std::string_view vendor;
    std::string_view brand;
    std::string_view shell;
};

InstallFacts install_facts(Provider provider) {
    if (provider == Provider::Codex) return {"OpenAI", "ChatGPT", "/bin/sh"};
    return {"Anthropic", "Claude", "/bin/bash"};
}

// The output lines kept for the failure text, shared by the two readers of one command.
class SetupTail {
public:
    void push(std::string text) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(text));
        // Dropping the oldest line keeps the end of the output, which is where a failing command
        // usually gives its reason.
        if (lines_.size() > SETUP_TAIL_LINES) lines_.pop_front();
    }
    // Two lines "a" and "b" come out as "a · b", on one line for the error text.
    std::string joined() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& line : lines_) {
            if (!out.empty()) out += " \u00b7 ";
            out += line;
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

// A command of this process's environment with `env` laid over it.
SpawnOptions command_with(std::string program, std::vector<std::string> args, std::map<std::string, std::string> env) {
    AgentCommand command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.env = std::move(env);
    return command.to_spawn_options();
}

// A file that is not there is no error, and a failed removal is ignored, so the caller's own
// result stands.
void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// The folder the scripts are downloaded to: made when missing, and only ever a real folder of
// this user that nobody else can read or write.
Result<std::filesystem::path> private_setup_folder(const std::filesystem::path& data_dir) {
    const auto folder = data_dir / PROVIDER_SETUP_FOLDER;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail(os_error_text(error.value()));
    struct stat info {};
    // lstat does not follow links, so a symbolic link standing in the folder's place is seen as a
    // link and refused by the next check.
    if (::lstat(folder.c_str(), &info) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return fail(os_error_text(ENOTDIR));
    // Comes after the type and owner checks, so only a real folder of this user has its mode
    // changed. It also narrows a folder that already existed with wider permissions.
    if (::chmod(folder.c_str(), 0700) != 0) return fail(os_error_text(errno));
    return folder;
}

// Compares whole components, so "/a/bc" is not inside "/a/b", while a folder counts as inside
// itself. The comparison is of names only: links and ".." must be resolved by the caller
// beforehand.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// The --fail option makes curl exit with an error on an HTTP error status instead of saving the
// error page as the script. curl gives up by itself after 60 seconds, and the download timeout
// bounds the whole run from outside.
Status download_script(Provider provider, const std::string& url, const std::filesystem::path& script,
                       const ProviderSetupLimits& limits) {
    // Redirects may only lead to HTTPS as well.
    SpawnOptions curl =
        command_with("/usr/bin/curl",
                     {"--proto", "=https", "--proto-redir", "=https", "--tlsv1.2", "--fail", "--silent", "--show-error",
                      "--location", "--max-time", "60", "--output", script.string(), url},
                     {{"PATH", std::string(SETUP_PATH)}});
    curl.stdin_mode = StdioMode::Null;
    McpLimits run_limits;
    run_limits.poll = limits.poll;
    run_limits.drain = limits.drain;
    auto run = run_cli_with_deadline(std::move(curl), limits.download_timeout, run_limits);
    if (!run) return fail(run.error());
    if (!run->timed_out && run->output.status.success()) return {};
    // Redaction comes before the cut to 200 characters, because a secret cut in half might no
    // longer be recognised. A timed-out run whose standard error is blank gets the general text
    // below.
    const std::string excerpt(utf8_prefix(utf8_trim(redact_secrets(utf8_lossy(run->output.stderr_bytes))), 200));
    if (excerpt.empty()) return fail(display(provider) + " kunde inte hämtas. Kontrollera internetanslutningen.");
    return fail(display(provider) + " kunde inte hämtas: " + excerpt);
}

Status check_script(Provider provider, const std::filesystem::path& script) {
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    const int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(os_error_text(errno));
    UniqueFd file(fd);
    std::string head;
    char buffer[8192];
    // Reads up to one byte more than the limit, which tells a file of exactly the limit (accepted)
    // from a longer one (refused) without reading the rest of it.
    while (head.size() <= INSTALL_SCRIPT_LIMIT_BYTES) {
        const std::size_t want = std::min(sizeof buffer, INSTALL_SCRIPT_LIMIT_BYTES + 1 - head.size());
        const ssize_t n = ::read(file.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    // An empty file or a web page served in place of the script fails here, since neither begins
    // with an interpreter line. The refused file is deleted at once.
    if (head.size() < 2 || head.size() > INSTALL_SCRIPT_LIMIT_BYTES || !head.starts_with("#!")) {
        remove_quietly(script);
        return fail("Installationsfilen för " + display(provider) + " såg inte riktig ut och kördes inte");
    }
    return {};
}

Status ask_install_consent(AgentContext& agent, Provider provider, const std::string& url) {
    const Language language = agent.language();
    const InstallFacts facts = install_facts(provider);
    const std::string name = display(provider);
    const std::string vendor(facts.vendor);
    const std::string brand(facts.brand);
    // Shows the shell and the address that will really be used, including an address that replaces
    // the default one through the options.
    const std::string source = std::string(facts.shell) + " " + url;
    NativePrompt prompt;
    if (language == Language::Swedish) {
        prompt.message = "Installera " + name + " från " + vendor + "?";
        prompt.informative = name + " är " + vendor + "s eget program. Det låter din " + brand +
                             "-prenumeration arbeta i Zelk Vaskor. Zelk Vaskor hämtar " + vendor +
                             "s officiella installation och lägger programmet i ~/.local/bin.\n\nKälla: " + source;
        prompt.accept_title = "Tillåt";
        prompt.deny_title = "Neka";
    } else {
        prompt.message = "Install " + name + " from " + vendor + "?";
        prompt.informative = name + " is " + vendor + "\u2019s own program. It lets your " + brand +
                             " subscription work in Zelk Vaskor. Zelk Vaskor downloads " + vendor +
                             "\u2019s official installer and puts the program in ~/.local/bin.\n\nSource: " + source;
        prompt.accept_title = "Allow";
        prompt.deny_title = "Deny";
    }
    // Only an acceptance lets the install go on. Busy has its own text, so the user is not told of
    // a denial they did not give.
    switch (show_native_prompt(agent.prompts, std::move(prompt))) {
        case PromptAnswer::Accept: return {};
        case PromptAnswer::Busy: return fail(native_prompt_busy_text(language));
        case PromptAnswer::Deny: break;
    }
    return fail(language == Language::Swedish ? "Installationen av " + name + " nekades i dialogfönstret"
                                              : "Installing " + name + " was denied in the dialog window");
}

// What the page is told of a setup whose program was stopped because the application ends.
std::string ended_with_the_application(Provider provider, SetupStage stage) {
    return (stage == SetupStage::Install ? "Installationen av " : "Inloggningen i ") + display(provider) +
           " avbröts när Zelk Vaskor avslutades";
}

// A setup that failed while the application ends failed because its program was stopped: the
// page, should it still be there, is told so rather than what the stopped program left behind.
Status stopped_if_ending(Status result, Provider provider, SetupStage stage) {
    // A success is kept even while the application ends; only a failure gets the new text.
    if (result || !child_starts_refused()) return result;
    return fail(ended_with_the_application(provider, stage));
}

// An unset variable gives none and an empty one gives an empty string. Callers that want both
// treated alike must check for it, as is done for CODEX_HOME below.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

OrderedJson setup_event_json(const ProviderSetupEvent& event) {
    OrderedJson out = OrderedJson::object();
    out["provider"] = std::string(provider_name(event.provider));
    out["stage"] = std::string(stage_name(event.stage));
    out["kind"] = std::string(event_kind_name(event.kind));
    // The key is present in each event, with null when there is no text, so the page need not test
    // whether it exists.
    out["text"] = event.text ? OrderedJson(*event.text) : OrderedJson(nullptr);
    return out;
}

void emit_setup_event(PageEventSink* events, const std::string& window_label, const ProviderSetupEvent& event) {
    // Without a sink the event is dropped and the setup itself goes on unchanged.
    if (events == nullptr) return;
    events->dispatch(window_label, SETUP_EVENT_NAME, setup_event_json(event));
}

void emit_setup_step(PageEventSink* events, const std::string& window_label, Provider provider, SetupStage stage,
                     std::string text) {
    emit_setup_event(events, window_label, ProviderSetupEvent{provider, stage, SetupEventKind::Step, std::move(text)});
}

// Hands the result back unchanged, so the caller can report it to the page and return it in one
// step.
Status emit_setup_result(PageEventSink* events, const std::string& window_label, Provider provider, SetupStage stage,
                         Status result) {
    if (result) {
        emit_setup_event(events, window_label, ProviderSetupEvent{provider, stage, SetupEventKind::Done, std::nullopt});
    } else {
        emit_setup_event(events, window_label,
                         ProviderSetupEvent{provider, stage, SetupEventKind::Error, result.error()});
    }
    return result;
}

Result<std::string> begin_provider_setup(Provider provider) {
    std::string key(provider_name(provider));
    std::lock_guard lock(setup_mutex());
    // The insertion is test and mark in one, under one lock, so of two simultaneous calls for a
    // provider exactly one succeeds. Each success must be paired with end_provider_setup, which
    // ProviderSetupGuard takes care of.
    if (!setups_in_progress().insert(key).second) return fail(display(provider) + " förbereds redan");
    return key;
}

void end_provider_setup(std::string_view key) {
    std::lock_guard lock(setup_mutex());
    setups_in_progress().erase(std::string(key));
}

Result<ProviderSetupGuard> ProviderSetupGuard::acquire(Provider provider) {
    auto key = begin_provider_setup(provider);
    if (!key) return fail(key.error());
    return ProviderSetupGuard(std::move(*key));
}

ProviderSetupGuard::~ProviderSetupGuard() {
    // A guard that holds no key has nothing to release.
    if (key_) end_provider_setup(*key_);
}

std::optional<std::string> clean_setup_line(std::string_view line) {
    // Redaction works on the full line, before anything is cut off. The arrow prefix is then
    // removed as often as it is repeated, so "==> ==> Downloading" becomes "Downloading", and a
    // line with nothing left gives none.
    const std::string redacted = redact_secrets(line);
    std::string_view rest = redacted;
    while (rest.starts_with("==> ")) rest.remove_prefix(4);
    rest = utf8_trim(rest);
    if (rest.empty()) return std::nullopt;
    return std::string(utf8_prefix(rest, SETUP_LINE_MAX_CHARS));
}

// Runs the installer or the login, passing its cleaned output lines to the page as they come.
// Succeeds only when the command ended by itself with a successful status; each other ending gets
// its own error text.
Status run_setup_command(PageEventSink* events, const std::string& window_label, Provider provider, SetupStage stage,
                         SpawnOptions command, const ProviderSetupLimits& limits) {
    // Nobody can answer a question from the command, so it reads the end of input at once instead
    // of waiting until the time limit.
    command.stdin_mode = StdioMode::Null;
    command.stdout_mode = StdioMode::Pipe;
    command.stderr_mode = StdioMode::Pipe;
    command.new_process_group = true;
    // A sign-in opens the user's browser, which stays once the sign-in is over.
    command.descendants = stage == SetupStage::SignIn ? DescendantReach::GroupAndPipes : DescendantReach::Everything;
    auto child = spawn_result_or_error(spawn_process(command));
    if (!child) return fail(child.error());

    SetupTail tail;
    // Answers false for a line that is not valid UTF-8, which then reaches neither the tail nor
    // the page. A blank line is accepted but not shown.
    auto on_line = [&](std::string line) {
        if (!is_valid_utf8(line)) return false;
        if (auto text = clean_setup_line(line)) {
            // The tail takes a copy first, because the next line moves the text into the event.
            tail.push(*text);
            emit_setup_step(events, window_label, provider, stage, std::move(*text));
        }
        return true;
    };
    // Each stream has its own splitter, so half a line from one is not joined to half a line from
    // the other.
    LineSplitter out_lines(on_line);
    LineSplitter err_lines(on_line);
    std::vector<std::pair<UniqueFd, ChunkSink>> pipes;
    pipes.emplace_back(child->take_stdout(), [&](std::string_view chunk) { return out_lines.feed(chunk); });
    pipes.emplace_back(child->take_stderr(), [&](std::string_view chunk) { return err_lines.feed(chunk); });
    const auto limit = stage == SetupStage::Install ? limits.install_timeout : limits.sign_in_timeout;
    const WatchOutcome outcome = watch_command(*child, std::move(pipes), WatchLimits{limit, limits.poll, limits.drain});
    out_lines.finish();
    err_lines.finish();

    // The exit status is consulted only after Exited; the other endings return before it is read.
    switch (outcome.end) {
        case WatchEnd::Exited: break;
        case WatchEnd::TimedOut: return fail(display(provider) + " tog för lång tid och avbröts");
        // The page is told what ended the program (that its supervisor was killed): the program's
        // own last lines, if any, said nothing of it.
        case WatchEnd::Lost: return fail(outcome.error);
        case WatchEnd::Ending: return fail(ended_with_the_application(provider, stage));
        case WatchEnd::Failed: return fail(outcome.error);
    }
    if (outcome.status.success()) return {};
    std::string text = stage == SetupStage::Install ? "Installationen av " + display(provider) + " slutfördes inte"
                                                    : "Inloggningen i " + display(provider) + " slutfördes inte";
    // Must stay a named variable, since trimmed is only a view into it.
    const std::string joined = tail.joined();
    const std::string_view trimmed = utf8_trim(joined);
    if (!trimmed.empty()) text += ": " + std::string(utf8_prefix(trimmed, SETUP_FAILURE_TAIL_CHARS));
    return fail(std::move(text));
}

// A program that cannot be started or runs out of time gives Unknown, while an unsuccessful exit
// counts as signed out. After a successful exit the output decides, and output that cannot be
// understood gives Unknown as well.
AccountState probe_sign_in_with(const std::filesystem::path& program, Provider provider,
                                const ProviderSetupLimits& limits) {
    AgentCommand command = new_agent_command(program);
    command.args = provider == Provider::Claude ? std::vector<std::string>{"auth", "status", "--json"}
                                                : std::vector<std::string>{"login", "status"};
    command.stdin_mode = StdioMode::Null;
    McpLimits run_limits;
    // Polls at least every 100 ms: a configured 250 ms becomes 100, and 20 ms stays 20.
    run_limits.poll = std::min(limits.poll, std::chrono::milliseconds(100));
    run_limits.drain = limits.drain;
    auto run = run_cli_with_deadline(command.to_spawn_options(), limits.probe_timeout, run_limits);
    if (!run || run->timed_out) return AccountState::Unknown;
    if (!run->output.status.success()) return AccountState::SignedOut;
    if (provider == Provider::Claude) {
        auto parsed = parse_json(run->output.stdout_bytes);
        if (!parsed || !parsed->is_object()) return AccountState::Unknown;
        const auto logged_in = parsed->find("loggedIn");
        if (logged_in == parsed->end() || !logged_in->is_boolean()) return AccountState::Unknown;
        return logged_in->get<bool>() ? AccountState::SignedIn : AccountState::SignedOut;
    }
    // Both streams are searched together, so it does not matter which of them carries the message.
    const std::string text =
        ascii_lower(utf8_lossy(run->output.stdout_bytes) + "\n" + utf8_lossy(run->output.stderr_bytes));
    // Has to be tested first, because "not logged in" also contains "logged in".
    if (text.find("not logged in") != std::string::npos) return AccountState::SignedOut;
    if (text.find("logged in") != std::string::npos) return AccountState::SignedIn;
    return AccountState::Unknown;
}

AccountState probe_sign_in(Provider provider, const ProviderSetupLimits& limits) {
    const auto program = find_agent_cli(provider);
    // A failed search and a search that found nothing are both Unknown here, not signed out.
    if (!program || !*program) return AccountState::Unknown;
    return probe_sign_in_with(**program, provider, limits);
}

// True only when the link in ~/.local/bin leads into the folders this code expects of the vendor's
// installer. Whatever is missing, unreadable or of another shape answers false.
bool is_vendor_managed_install(Provider provider, const std::optional<std::string>& home,
                               const std::optional<std::string>& codex_home) {
    namespace fs = std::filesystem;
    if (!home) return false;
    std::error_code error;
    const fs::path link = fs::path(*home) / ".local/bin" / std::string(provider_name(provider));
    // symlink_status looks at the link itself, so a plain file under this name does not count as
    // managed.
    if (!fs::is_symlink(fs::symlink_status(link, error)) || error) return false;
    // Resolves each link on the way and fails when the target does not exist, so a dangling link
    // answers false.
    const fs::path program = fs::canonical(link, error);
    if (error || !fs::is_regular_file(program, error) || error) return false;
    if (provider == Provider::Claude) {
        const fs::path versions = fs::canonical(fs::path(*home) / ".local/share/claude/versions", error);
        if (error) return false;
        // The program must lie directly in the versions folder, not deeper. Both sides are
        // canonical, so links in the home path do not spoil the comparison.
        return program.parent_path() == versions;
    }
    // An empty CODEX_HOME counts as unset, and the folder in the home directory is used.
    const fs::path codex_folder =
        codex_home && !codex_home->empty() ? fs::path(*codex_home) : fs::path(*home) / ".codex";
    const fs::path standalone = codex_folder / "packages/standalone";
    // Reads one step of the link as it is written, without resolving it. It must name one of the
    // two paths through "current"; a link straight to a release does not match.
    const fs::path target = fs::read_symlink(link, error);
    if (error) return false;
    if (target != standalone / "current/bin/codex" && target != standalone / "current/codex") return false;
    const fs::path releases = fs::canonical(standalone / "releases", error);
    if (error) return false;
    // The fully resolved program must also lie under the releases folder, so a "current" that
    // points elsewhere is not accepted.
    return path_inside(program, releases);
}

bool is_vendor_managed_install(Provider provider) {
    return is_vendor_managed_install(provider, env_text("HOME"), env_text("CODEX_HOME"));
}

std::string install_script_url(Provider provider) {
    return provider == Provider::Codex ? "https://chatgpt.com/codex/install.sh" : "https://claude.ai/install.sh";
}

Status local_agent_install_blocking(AgentContext& agent, const std::string& window_label, Provider provider,
                                    const InstallOptions& options) {
    const std::string url = options.script_url.value_or(install_script_url(provider));
    // The script is code from the network: the user is asked every time, also for an update of a
    // vendor-managed install, before anything is fetched.
    ZELK_TRY(ask_install_consent(agent, provider, url));
    if (!agent.data_dir) return fail(agent.data_dir.error());
    auto folder = private_setup_folder(*agent.data_dir);
    if (!folder) return fail(folder.error());
    emit_setup_step(agent.events, window_label, provider, SetupStage::Install, "Hämtar installationen");
    const auto script = *folder / (std::string(provider_name(provider)) + "-install.sh");
    // Clears away what an earlier run may have left, so curl creates the file anew instead of
    // writing into what stands there.
    remove_quietly(script);

    Status ran = download_script(provider, url, script, options.limits);
    // Each step runs only if the one before it succeeded, so ran keeps the first failure.
    if (ran) ran = check_script(provider, script);
    if (ran) {
        // The script is passed to the shell as an argument and so needs no execute permission.
        SpawnOptions command = command_with(std::string(install_facts(provider).shell), {script.string()},
                                            {{"CODEX_NON_INTERACTIVE", "1"}, {"PATH", std::string(SETUP_PATH)}});
        command.working_dir = *folder;
        ran = run_setup_command(agent.events, window_label, provider, SetupStage::Install, std::move(command),
                                options.limits);
    }
    // Placed before the failure is returned, so the script is removed whether the steps succeeded
    // or not.
    remove_quietly(script);
    if (!ran) return ran;
    // A successful exit is not enough: the program must also be found by the same search that
    // later starts it.
    if (!ZELK_TRY_VALUE(find_agent_cli(provider))) {
        return fail(display(provider) + " installerades men hittades inte efteråt");
    }
    return {};
}

Status local_agent_sign_in_blocking(AgentContext& agent, const std::string& window_label, Provider provider,
                                    const ProviderSetupLimits& limits) {
    const auto program = ZELK_TRY_VALUE(find_agent_cli(provider));
    if (!program) return fail(display(provider) + " är inte installerad på den här datorn");
    // Someone already signed in gets a success at once, without a browser window. SignedOut and
    // Unknown both go on to the login.
    if (probe_sign_in_with(*program, provider, limits) == AccountState::SignedIn) return {};
    AgentCommand command = new_agent_command(*program);
    command.args =
        provider == Provider::Claude ? std::vector<std::string>{"auth", "login"} : std::vector<std::string>{"login"};
    emit_setup_step(agent.events, window_label, provider, SetupStage::SignIn, "Öppnar inloggningen i webbläsaren");
    // The login keeps the search path of the agent command: a program installed through npm
    // needs its Node runtime, which the system folders alone do not hold.
    ZELK_TRY(run_setup_command(agent.events, window_label, provider, SetupStage::SignIn, command.to_spawn_options(),
                               limits));
    // The login's exit status alone does not decide; the account is probed again, and anything but
    // SignedIn asks the user to finish in the browser.
    if (probe_sign_in_with(*program, provider, limits) == AccountState::SignedIn) return {};
    return fail("Inloggningen i " + display(provider) + " behöver slutföras i webbläsaren");
}

Result<OrderedJson> local_agent_install(AgentContext& agent, const std::string& window_label, Provider provider,
                                        const InstallOptions& options) {
    auto guard = ProviderSetupGuard::acquire(provider);
    if (!guard) return fail(guard.error());
    // Only a placeholder: either the work replaces it or the catch block returns before it is
    // used.
    Status result = fail("");
    try {
        // The mark goes as soon as the work ends, so a page that reacts to the final event can
        // start the next setup at once.
        const ProviderSetupGuard held = std::move(*guard);
        result = local_agent_install_blocking(agent, window_label, provider, options);
    } catch (const std::exception& e) {
        return fail(std::string("Installationen kunde inte startas: ") + e.what());
    }
    // Must come before the event is sent, so that the page and the caller get the same text.
    result = stopped_if_ending(std::move(result), provider, SetupStage::Install);
    // A failure reaches the page twice, as the error event and as the failed answer of this call.
    // A refused mark or an exception is reported only by the answer.
    ZELK_TRY(emit_setup_result(agent.events, window_label, provider, SetupStage::Install, std::move(result)));
    return OrderedJson(nullptr);
}

// Follows the same steps as the install command: mark, work, release, final event.
Result<OrderedJson> local_agent_sign_in(AgentContext& agent, const std::string& window_label, Provider provider,
                                        const std::function<void()>& bring_to_front,
                                        const ProviderSetupLimits& limits) {
    auto guard = ProviderSetupGuard::acquire(provider);
    if (!guard) return fail(guard.error());
    Status result = fail("");
    try {
        const ProviderSetupGuard held = std::move(*guard);
        result = local_agent_sign_in_blocking(agent, window_label, provider, limits);
    } catch (const std::exception& e) {
        return fail(std::string("Inloggningen kunde inte startas: ") + e.what());
    }
    result = stopped_if_ending(std::move(result), provider, SetupStage::SignIn);
    // Called after failures as well as successes, and before the final event, since the login may
    // have left the browser in front. An empty function is skipped.
    if (bring_to_front) bring_to_front();
    ZELK_TRY(emit_setup_result(agent.events, window_label, provider, SetupStage::SignIn, std::move(result)));
    return OrderedJson(nullptr);
}

}  // namespace zelk
