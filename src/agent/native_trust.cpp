#include "agent/native_trust.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "agent/context.h"
#include "services/locale_prompts.h"

namespace zelk {
namespace {

// The workspace is shown by its label or key, which come from the page: cut and cleaned so that
// it cannot fill or disguise the question.
constexpr std::size_t SHOWN_WORKSPACE_LIMIT = 80;

// The approvals file holds program paths, nothing secret; it gets the usual mode of a new file.
constexpr unsigned APPROVALS_FILE_MODE = 0644;

// Every save of the approvals file by this process goes through this lock, so the read, merge and
// write of one consent never interleave with another's and neither drops the other's entry.
std::mutex& approvals_file_mutex() {
    static std::mutex mutex;
    return mutex;
}

NativePrompt start_prompt(const StartApprovalContext& context, Language language) {
    const std::string agent(provider_display_name(context.provider));
    const std::string workspace = shorten_prompt_text(
        context.workspace_label ? *context.workspace_label : context.workspace_key, SHOWN_WORKSPACE_LIMIT, language);
    NativePrompt prompt;
    if (language == Language::Swedish) {
        prompt.message = "Starta " + agent + " i Zelk Vaskor?";
        prompt.informative = agent + " på den här datorn (" + context.program_path +
                             ") får arbeta i Zelk med ditt Zelk-konto, först i workspace “" + workspace +
                             "”. Du får den här frågan en gång.\n\nNär " + agent +
                             " vill köra ett kommando eller ändra filer som kräver ditt godkännande frågar Zelk "
                             "Vaskor här.";
        prompt.accept_title = "Tillåt";
        prompt.deny_title = "Neka";
    } else {
        prompt.message = "Start " + agent + " in Zelk Vaskor?";
        prompt.informative = agent + " on this computer (" + context.program_path +
                             ") will work in Zelk with your Zelk account, starting in the workspace “" + workspace +
                             "”. You are asked this once.\n\nWhen " + agent +
                             " wants to run a command or change files that need your approval, Zelk Vaskor asks "
                             "here.";
        prompt.accept_title = "Allow";
        prompt.deny_title = "Deny";
    }
    // Return allows and Escape denies: this question is the user's own first start.
    prompt.deny_is_default = false;
    return prompt;
}

}  // namespace

bool NativeTrustState::is_approved(const std::string& start_key) const {
    std::lock_guard lock(mutex_);
    return approved_starts_.count(start_key) != 0;
}

void NativeTrustState::approve(const std::string& start_key) {
    std::lock_guard lock(mutex_);
    approved_starts_.insert(start_key);
}

std::string_view approval_key_provider(std::string_view key) {
    const auto nul = key.find('\0');
    return nul == std::string_view::npos ? key : key.substr(0, nul);
}

std::set<std::string> read_start_approvals(const std::filesystem::path& path) {
    std::set<std::string> keys;
    const auto text = read_file_text(path);
    if (!text) return keys;
    const auto value = parse_json(*text);
    if (!value || !value->is_object()) return keys;
    const auto version = value->find("version");
    if (version == value->end() || !version->is_number_integer() || *version != 1) return keys;
    const auto starts = value->find("starts");
    if (starts == value->end() || !starts->is_array()) return keys;
    std::size_t taken = 0;
    for (const auto& element : *starts) {
        if (taken == MAX_STORED_START_APPROVALS) break;
        if (!element.is_string()) continue;
        keys.insert(element.get<std::string>());
        ++taken;
    }
    return keys;
}

std::string write_start_approvals(const std::set<std::string>& keys) {
    Json starts = Json::array();
    // std::string orders by unsigned bytes, so the set is already in ascending byte order.
    for (const auto& key : keys) {
        if (starts.size() == MAX_STORED_START_APPROVALS) break;
        starts.push_back(key);
    }
    Json file = Json::object();
    file["starts"] = std::move(starts);
    file["version"] = 1;
    return dump_pretty(file);
}

Status remember_approved_program(const std::filesystem::path& path, std::string_view executable_key) {
    std::lock_guard lock(approvals_file_mutex());
    const std::string_view provider = approval_key_provider(executable_key);
    std::set<std::string> keys;
    for (const auto& key : read_start_approvals(path)) {
        if (keys.size() == MAX_STORED_START_APPROVALS - 1) break;
        if (approval_key_provider(key) != provider) keys.insert(key);
    }
    keys.insert(std::string(executable_key));

    std::error_code error;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return fail(error.message());
    }
    return write_file_atomic(path, write_start_approvals(keys), APPROVALS_FILE_MODE);
}

Status approve_native_start(AgentContext& agent, std::string_view start_key, std::string_view executable_key,
                            const StartApprovalContext& context) {
    if (!agent.trust) return fail("no start approvals");
    NativeTrustState& state = *agent.trust;
    const std::string start(start_key);
    if (state.is_approved(start)) return {};

    // Without a data folder the question is still asked; a consent then lasts until the application
    // quits.
    std::optional<std::filesystem::path> file;
    if (const auto& data_dir = agent.data_dir) file = *data_dir / START_APPROVALS_FILE;

    if (file && read_start_approvals(*file).count(std::string(executable_key)) != 0) {
        state.approve(start);
        return {};
    }

    const Language language = agent.language();
    const PromptAnswer answer = show_native_prompt(agent.prompts, start_prompt(context, language));
    if (answer == PromptAnswer::Busy) return fail(native_prompt_busy_text(language));
    // Only the accept button is consent.
    if (answer != PromptAnswer::Accept) {
        return fail(std::string(text_in(language, START_DENIED_TEXT_SV, START_DENIED_TEXT_EN)));
    }
    state.approve(start);
    // A file that cannot be saved costs only the question at the next launch; the start goes ahead.
    if (file) (void)remember_approved_program(*file, executable_key);
    return {};
}

}  // namespace zelk
