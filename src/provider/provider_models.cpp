/*
 * Starts an agent program in its line-based JSON mode, asks which models it offers and turns the
 * answers into a model list. The process and the time limit belong to the calling thread, while a
 * second thread writes requests, cuts the output into lines and passes each parsed line to the
 * conversation object. That object decides whether to read on, ask for another page or finish. The
 * result comes back through a one-shot channel, and the calling thread takes it before it stops
 * the program.
 */
#include "provider/provider_models.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include "agent/command.h"
#include "agent/output_readers.h"
#include "agent/start_checks.h"
#include "base/utf8.h"
#include "config/app_context.h"

namespace zelk {

namespace {

// Loops because a write to a pipe may take only part of the text. An interrupted call is repeated;
// any other error answers false, which the callers treat as the end of the probe.
bool write_line(int fd, const Json& message) {
    const std::string text = dump_compact(message) + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The first page is asked for without a cursor; later ones pass back the cursor of the page
// before.
Json model_list_request(std::uint64_t id, const std::optional<std::string>& cursor) {
    Json params = {{"limit", MODELS_PAGE_SIZE}};
    if (cursor) params["cursor"] = *cursor;
    return Json{{"id", id}, {"method", "model/list"}, {"params", params}};
}

// Accepts a non-negative integer whether the parser stored it as signed or unsigned. A message
// without an id, or with one such as -1 or "7", gives none and so matches no request.
std::optional<std::uint64_t> message_id(const Json& value) {
    const auto id = value.find("id");
    if (id == value.end()) return std::nullopt;
    if (id->is_number_unsigned()) return id->get<std::uint64_t>();
    if (id->is_number_integer() && id->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(id->get<std::int64_t>());
    return std::nullopt;
}

// The limit counts characters, not bytes, and control characters are left out without being
// counted: "A", tab, "B" becomes "AB" with a count of 2. Line breaks go the same way, so a label
// stays on one line.
std::string clean_label(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < text.size() && count < MODEL_LABEL_MAX_CHARS) {
        const char32_t c = utf8_decode_next(text, pos);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        utf8_append(out, c);
        ++count;
    }
    return out;
}

// The line conversation of one probe. `handle` answers none to read on, or the probe's result.
class ModelConversation {
public:
    ModelConversation(int input, Provider provider) : input_(input), provider_(provider) {}

    bool start() {
        // One request is enough here: the answer to it already carries the models. Its request_id
        // must stay equal to the one that handle_claude compares.
        if (provider_ == Provider::Claude) {
            return write_line(input_, Json{{"request", {{"subtype", "initialize"}}},
                                           {"request_id", "zelk_models"},
                                           {"type", "control_request"}});
        }
        // The id 1 is what handle_codex recognises as the handshake's answer. The model list is
        // asked for only after that answer has come.
        return write_line(
            input_,
            Json{{"id", 1},
                 {"method", "initialize"},
                 {"params", {{"clientInfo", {{"name", "zelk_vaskor_mac"}, {"version", std::string(APP_VERSION)}}}}}});
    }

    // Done: the result (which may itself be none). Not done: keep reading.
    struct Step {
        bool done = false;
        std::optional<std::vector<AgentModel>> result;
    };

    Step handle(const Json& value) {
        if (provider_ == Provider::Claude) return handle_claude(value);
        return handle_codex(value);
    }

private:
    // Other message types and answers to other requests are skipped, because they say nothing
    // about this one. Once the matching answer arrives the conversation is over, even when it
    // holds no models.
    Step handle_claude(const Json& value) {
        static const Json::json_pointer request_id("/response/request_id");
        static const Json::json_pointer inner("/response/response");
        if (!value.is_object()) return {};
        const auto type = value.find("type");
        if (type == value.end() || *type != "control_response") return {};
        if (!value.contains(request_id) || value.at(request_id) != "zelk_models") return {};
        if (!value.contains(inner)) return {true, std::nullopt};
        return {true, parse_agent_models(value.at(inner), Provider::Claude)};
    }

    // First takes the answer to request 1, then gathers pages whose ids count up from 2. For
    // example, if answer 2 carries a nextCursor, request 3 is sent with it, and the models of both
    // pages end up in one list. A missing result or a failed write ends the probe with none, not
    // with the pages gathered so far.
    Step handle_codex(const Json& value) {
        if (!value.is_object()) return {};
        const auto id = message_id(value);
        const auto result = value.find("result");
        // The flag lets the handshake happen once. A second message with id 1 falls through to the
        // check below, which skips it because the awaited id is then at least 2.
        if (id && *id == 1 && !initialized_) {
            if (result == value.end()) return {true, std::nullopt};
            initialized_ = true;
            if (!write_line(input_, Json{{"method", "initialized"}, {"params", Json::object()}}))
                return {true, std::nullopt};
            last_request_ = 2;
            if (!write_line(input_, model_list_request(2, std::nullopt))) return {true, std::nullopt};
            return {};
        }
        // Only the answer to the latest request counts. Zero means that no list has been requested
        // yet.
        if (!id || last_request_ == 0 || *id != last_request_) return {};
        if (result == value.end()) return {true, std::nullopt};
        auto page = parse_agent_models(*result, Provider::Codex);
        if (!page) return {true, std::nullopt};
        // A model listed again on a later page is the same model: the first occurrence wins, as it
        // does within one page, so that a picker never shows it twice.
        for (AgentModel& model : *page) {
            if (gathered_ids_.insert(model.id).second) gathered_.push_back(std::move(model));
        }
        const auto cursor = result->is_object() ? result->find("nextCursor") : result->end();
        // A missing cursor, or one that is not a string, such as null, marks the last page.
        if (cursor == result->end() || !cursor->is_string()) return {true, std::move(gathered_)};
        // Ids 2 to 10 allow nine pages; a tenth is not requested. Both bounds are looked at only
        // when a further page is offered, so a last page may carry the list past 200 models, but a
        // list cut short is not passed off as complete.
        if (*id >= MODELS_MAX_REQUEST_ID || gathered_.size() >= MODELS_MAX_COLLECTED) return {true, std::nullopt};
        last_request_ = *id + 1;
        if (!write_line(input_, model_list_request(last_request_, cursor->get<std::string>()))) {
            return {true, std::nullopt};
        }
        return {};
    }

    // Borrowed: probe_agent_models owns the descriptor and keeps it open for as long as this
    // object lives.
    int input_;
    Provider provider_;
    bool initialized_ = false;
    // Zero until the handshake is answered, then the id of the one request still awaiting its
    // answer.
    std::uint64_t last_request_ = 0;
    std::vector<AgentModel> gathered_;
    std::set<std::string> gathered_ids_;
};

}  // namespace

std::optional<std::string> parse_effort_level(const Json& value) {
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_object()) {
        const auto effort = value.find("reasoningEffort");
        if (effort == value.end() || !effort->is_string()) return std::nullopt;
        text = effort->get<std::string>();
    } else {
        return std::nullopt;
    }
    // The match is exact, so "High" gives none. parse_agent_models then leaves out that level but
    // keeps the model.
    for (std::string_view known : {"low", "medium", "high", "xhigh", "max", "ultra"}) {
        if (text == known) return text;
    }
    return std::nullopt;
}

// Two kinds of trouble are kept apart. A wrong shape, such as an entry that is not an object or
// lacks a string id, rejects the whole answer, while a hidden entry, an invalid id or a repeated
// one only loses that entry. The result may therefore be an empty list, which is not the same as
// none.
std::optional<std::vector<AgentModel>> parse_agent_models(const Json& value, Provider provider) {
    const bool claude = provider == Provider::Claude;
    if (!value.is_object()) return std::nullopt;
    const auto list = value.find(claude ? "models" : "data");
    if (list == value.end() || !list->is_array()) return std::nullopt;
    std::vector<AgentModel> models;
    std::set<std::string> taken;
    std::size_t looked = 0;
    for (const Json& entry : *list) {
        // Counts the entries looked at, skipped ones included, so the 201st is not read even if
        // many before it were hidden.
        if (looked++ >= MODEL_ENTRIES_LIMIT) break;
        if (!entry.is_object()) return std::nullopt;
        const auto hidden = entry.find("hidden");
        if (hidden != entry.end() && hidden->is_boolean() && hidden->get<bool>()) continue;
        const auto id_member = entry.find(claude ? "value" : "model");
        if (id_member == entry.end() || !id_member->is_string()) return std::nullopt;
        const std::string id = id_member->get<std::string>();
        if (!is_valid_model_id(id)) continue;
        AgentModel model;
        model.id = id;
        const auto name = entry.find("displayName");
        model.label = clean_label(name != entry.end() && name->is_string() ? name->get_ref<const std::string&>() : id);
        const auto efforts = entry.find(claude ? "supportedEffortLevels" : "supportedReasoningEfforts");
        if (efforts != entry.end() && efforts->is_array()) {
            for (const Json& effort : *efforts) {
                if (auto level = parse_effort_level(effort)) model.efforts.push_back(std::move(*level));
            }
        }
        // Hidden entries were passed over before this point and do not claim their id, so a
        // visible entry with the same id further on still counts.
        if (!taken.insert(id).second) continue;
        const auto is_default = entry.find("isDefault");
        // The id "default" marks the default by itself, whatever isDefault says.
        model.is_default =
            id == "default" || (is_default != entry.end() && is_default->is_boolean() && is_default->get<bool>());
        models.push_back(std::move(model));
    }
    return models;
}

// Owns both descriptors, so they are closed on every way out. A line that is not valid UTF-8 or
// not JSON ends the probe, and so does the end of the output before the answer is complete.
std::optional<std::vector<AgentModel>> probe_agent_models(UniqueFd input, UniqueFd output, Provider provider,
                                                          const Interrupt* interrupt) {
    ModelConversation conversation(input.get(), provider);
    if (!conversation.start()) return std::nullopt;
    std::string pending;
    std::size_t total = 0;
    char buffer[8192];
    while (total < MODELS_PROBE_READ_LIMIT_BYTES) {
        // Keeps the total within the limit: after 4,190,208 bytes, only 4,096 more are asked for.
        const std::size_t want = std::min(sizeof buffer, MODELS_PROBE_READ_LIMIT_BYTES - total);
        // Without this wait the read would block for as long as any process holds the other end of
        // the pipe, and raising the interrupt could not end it.
        if (interrupt != nullptr && !interrupt->wait_readable(output.get())) return std::nullopt;
        const ssize_t n = ::read(output.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return std::nullopt;
        total += static_cast<std::size_t>(n);
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t feed;
        // One read may bring several lines or only part of one. Whole lines are handled now, and
        // the rest stays in pending until more bytes arrive.
        while ((feed = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, feed);
            pending.erase(0, feed + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!is_valid_utf8(line)) return std::nullopt;
            auto value = parse_json(line);
            if (!value) return std::nullopt;
            auto step = conversation.handle(*value);
            if (step.done) return std::move(step.result);
        }
    }
    return std::nullopt;
}

std::optional<std::vector<AgentModel>> list_agent_models(const std::filesystem::path& program, Provider provider,
                                                         std::chrono::milliseconds wait) {
    AgentCommand command = new_agent_command(program);
    if (provider == Provider::Claude) {
        // The strict flag together with an empty server list keeps the user's configured MCP
        // servers from being started just to answer this question.
        command.args = {"--print",
                        "--input-format",
                        "stream-json",
                        "--output-format",
                        "stream-json",
                        "--verbose",
                        "--setting-sources",
                        "",
                        "--strict-mcp-config",
                        "--mcp-config",
                        "{\"mcpServers\":{}}",
                        "--tools",
                        "",
                        "--disable-slash-commands"};
    } else {
        command.args = {"app-server", "--stdio"};
    }
    command.working_dir = std::filesystem::temp_directory_path();
    command.stdin_mode = StdioMode::Pipe;
    command.stdout_mode = StdioMode::Pipe;
    // Nobody reads standard error here, and a pipe left unread could fill up and block the
    // program.
    command.stderr_mode = StdioMode::Null;
    // A group of its own, so that the kill at the end also reaches what the program started and
    // the probe's reader sees its output end.
    command.new_process_group = true;
    auto spawned = spawn_process(command.to_spawn_options());
    if (!spawned) return std::nullopt;
    ChildProcess child = std::move(*spawned);
    UniqueFd input = child.take_stdin();
    UniqueFd output = child.take_stdout();
    const auto end_program = [&] { (void)child.stop_and_reap(); };

    auto channel = std::make_shared<OneShotChannel<std::optional<std::vector<AgentModel>>>>();
    const auto stopped = std::make_shared<Interrupt>();
    std::thread conversation;
    try {
        // Both pipe ends are moved into the thread, so they close when the conversation ends. If
        // the thread cannot be created, the program is already running and has to be stopped
        // before returning.
        conversation =
            std::thread([input = std::move(input), output = std::move(output), provider, channel, stopped]() mutable {
                auto result = probe_agent_models(std::move(input), std::move(output), provider, stopped.get());
                channel->send(std::move(result));
            });
    } catch (const std::system_error&) {
        end_program();
        return std::nullopt;
    }
    // The program is looked at while its answer is awaited. A supervisor killed from outside
    // leaves what the program started holding the output, and the conversation would wait for it
    // to the end of the probe's limit; the look that finds the supervisor gone ends that group, and
    // the probe with it.
    (void)wait_looking_at(
        child, [&] { return channel->closed(); }, std::chrono::steady_clock::now() + wait);
    // The waiting is already over, so a deadline of now only picks up a result that has been sent.
    auto received = channel->receive_until(std::chrono::steady_clock::now());
    // The program and what it started are gone, and the conversation stops waiting for them; only
    // then is it joined, so the probe never leaves a thread behind.
    end_program();
    stopped->raise();
    conversation.join();
    // No answer in time, a failed conversation and an empty list all look the same to the caller.
    if (!received || !*received || (*received)->empty()) return std::nullopt;
    return std::move(**received);
}

}  // namespace zelk
