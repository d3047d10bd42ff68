/*
 * Reads the app server's output line by line and routes each JSON message: answers to the requests
 * waiting for them, server requests to the user, and notifications to their own handler. A server
 * request is first planned, then held back, refused as stale, or stored as a pending interaction
 * and emitted as an approval or question. respond_codex_interaction later builds the reply from
 * the stored kind, so the plan decides the form of the answer long before the user gives it. When
 * the output ends, the running turn, the waiting requests and the open interactions are all ended
 * together. The shared state sits in CodexConnection, and requests, responses and the final
 * cleanup change it inside `serialized`.
 */
#include "codex/interactions.h"

#include <set>

#include "base/json_pointer.h"
#include "agent/redaction.h"
#include "base/utf8.h"
#include "codex/turn_events.h"

namespace zelk {

namespace {

// The fallback stands in only when there is no string at all; an empty string that is present is
// returned as it is.
std::string text_or(const Json& value, const char* name, std::string_view fallback) {
    auto text = string_member(value, name);
    return text ? *text : std::string(fallback);
}

// The result points into `value` and is valid only as long as that object lives unchanged. A path
// that cannot be resolved gives null instead of an exception, so callers can try one spelling
// after another.
const Json* pointer(const Json& value, const char* path) {
    try {
        Json::json_pointer ptr(path);
        if (!value.contains(ptr)) return nullptr;
        return &value.at(ptr);
    } catch (const Json::exception&) {
        return nullptr;
    }
}

void write_error_answer(CodexConnection& connection, const Json& id, int code, std::string_view message) {
    (void)connection.write({{"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// What one supported server request becomes.
struct InteractionPlan {
    // `kind` outlives the plan: it is copied into the pending interaction and decides how the
    // reply is written. The texts and arguments only feed the event. `question` picks a Question
    // event over an Approval, and the title, message and arguments then stay empty.
    InteractionKind kind;
    bool question = false;
    std::vector<CodexQuestion> questions;
    std::string server_name;
    std::string tool_title;
    std::string message;
    Json arguments;
};

struct ApprovalRow {
    InteractionKind::Type type;
    const char* title;
    // Shown only when the request brings no reason of its own.
    const char* default_message;
};

// Newer and older method names share their texts but not their type, because the replies differ:
// Decision answers "accept" or "decline", LegacyDecision answers "approved" or a "denied" object.
// No row only means that the method is no plain approval; plan_interaction goes on to test the
// others.
std::optional<ApprovalRow> approval_row(const std::string& method) {
    using T = InteractionKind::Type;
    static const char* command_title = "Kör ett lokalt kommando";
    static const char* command_message = "Codex behöver ditt tillstånd innan kommandot körs.";
    static const char* files_title = "Ändra lokala filer";
    static const char* files_message = "Codex behöver ditt tillstånd innan filerna ändras.";
    if (method == "item/commandExecution/requestApproval")
        return ApprovalRow{T::Decision, command_title, command_message};
    if (method == "execCommandApproval") return ApprovalRow{T::LegacyDecision, command_title, command_message};
    if (method == "item/fileChange/requestApproval") return ApprovalRow{T::Decision, files_title, files_message};
    if (method == "applyPatchApproval") return ApprovalRow{T::LegacyDecision, files_title, files_message};
    if (method == "item/permissions/requestApproval") {
        return ApprovalRow{T::Permissions, "Utöka lokala behörigheter",
                           "Codex behöver tillgång utanför den nuvarande skyddade miljön."};
    }
    return std::nullopt;
}

const Json* elicitation_tool_params(const Json& params) {
    // Both spellings are accepted, and the one with the underscore wins if a request has both.
    if (const Json* found = pointer(params, "/_meta/tool_params")) return found;
    return pointer(params, "/_meta/toolParams");
}

// An empty result means the request cannot be put to the user, and the caller answers it with an
// error. `reason` must already be cleared of blank text, since it replaces the default message
// whenever it is set.
std::optional<InteractionPlan> plan_interaction(const std::string& method, const Json& params,
                                                const std::optional<std::string>& reason) {
    InteractionPlan plan;
    if (auto row = approval_row(method)) {
        plan.kind.type = row->type;
        if (row->type == InteractionKind::Type::Permissions) {
            const bool present = params.is_object() && params.contains("permissions");
            // The requested permissions are kept because an approval has to send them back as the
            // granted ones. The presence test comes first since reading a missing key of a const
            // Json is undefined.
            plan.kind.permissions = present ? params["permissions"] : Json::object();
        }
        plan.server_name = std::string(CODEX_REQUESTER);
        plan.tool_title = row->title;
        plan.message = reason ? *reason : std::string(row->default_message);
        plan.arguments = params;
        return plan;
    }
    if (method == "mcpServer/elicitation/request") {
        plan.kind.type = InteractionKind::Type::McpElicitation;
        plan.server_name = text_or(params, "serverName", "MCP");
        const Json* title = pointer(params, "/_meta/tool_title");
        if (!title) title = pointer(params, "/_meta/toolTitle");
        // A title of another type than string is treated like a missing one; calling get on it
        // would throw.
        plan.tool_title = title && title->is_string() ? title->get<std::string>() : "Verktygsanrop";
        plan.message = text_or(params, "message", "Tillåt verktyget att utföra åtgärden?");
        const Json* tool_params = elicitation_tool_params(params);
        plan.arguments = tool_params ? *tool_params : params;
        return plan;
    }
    if (method == "item/tool/requestUserInput") {
        plan.kind.type = InteractionKind::Type::UserInput;
        plan.question = true;
        const Json& questions = member_or_null(params, "questions");
        if (questions.is_array()) {
            // The limit counts entries looked at, not questions kept. If it were 3 and the second
            // entry were unusable, the first and third would be kept and a fourth never read.
            for (std::size_t i = 0; i < questions.size() && i < MAX_CODEX_QUESTIONS; ++i) {
                if (auto question = parse_user_input_question(questions[i])) {
                    // The id is copied before the question is moved away on the next line. The
                    // list keeps the order of the questions and later decides which answers are
                    // sent.
                    plan.kind.question_ids.push_back(question->id);
                    plan.questions.push_back(std::move(*question));
                }
            }
        }
        // With no usable question there is nothing to show, so the request is treated as
        // unsupported and still gets a reply.
        if (plan.questions.empty()) return std::nullopt;
        return plan;
    }
    return std::nullopt;
}

// The request is for another turn than the one running (or none runs).
bool belongs_to_another_turn(CodexConnection& connection, const Json& params) {
    if (!params.is_object()) return false;
    std::optional<std::string> thread;
    // A `threadId` that is present settles the matter, even if it holds no string;
    // `conversationId` is read only when the other key is absent.
    if (params.contains("threadId")) {
        thread = string_member(params, "threadId");
    } else {
        thread = string_member(params, "conversationId");
    }
    // A request that names no thread cannot be told apart from the current turn's and is let
    // through.
    if (!thread) return false;
    const auto turn_id = string_member(params, "turnId");
    return connection.visit_turn([&](const std::optional<ActiveTurn>& turn) {
        // With thread A and turn 7 running, a request for A and 7 belongs here, as does one for A
        // without a turn id. A with turn 8, or thread B, is another turn's. A request that names a
        // turn while the running one has no id yet also counts as another's.
        if (!turn || *thread != turn->thread_id) return true;
        if (turn_id) return !turn->turn_id || *turn->turn_id != *turn_id;
        return false;
    });
}

std::string command_detail(const Json& params) {
    // The most telling text is taken first: the command itself, then the network context, and last
    // the whole request, so that the user is never asked about an empty prompt.
    if (auto command = string_member(params, "command")) return *command;
    const Json& network = member_or_null(params, "networkApprovalContext");
    if (!network.is_null()) return dump_pretty(network);
    return dump_pretty(params);
}

std::string command_words_detail(const Json& params) {
    const Json& command = member_or_null(params, "command");
    // Here the command is a list of words, not one string. Each word is quoted on its own, so the
    // borders between them stay visible: "git", "commit", "-m", "a b" becomes git commit -m 'a b'.
    // A word that is not a string shows as ''.
    if (!command.is_array()) return dump_pretty(params);
    std::string out;
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (i > 0) out += ' ';
        out += shell_quote_command(command[i].is_string() ? command[i].get<std::string>() : std::string());
    }
    return out;
}

std::vector<std::string> patch_paths(const Json& params) {
    std::vector<std::string> lines;
    const Json& changes = member_or_null(params, "fileChanges");
    if (!changes.is_object()) return lines;
    for (const auto& [path, change] : changes.items()) {  // Json objects iterate in key order
        std::string line = path;
        // A moved file stays one entry with two lines: "a.txt" moved to "b.txt" reads "a.txt",
        // then "→ b.txt" below it.
        if (auto moved = string_member(change, "move_path")) line += "\n→ " + *moved;
        lines.push_back(std::move(line));
    }
    return lines;
}

// Builds the text for confirming the action, chosen by method because each one keeps its details
// in other members. Questions end in the last branch and get no confirmation, as the answers
// themselves are the decision.
std::optional<InteractionConfirmation> build_confirmation(CodexConnection& connection, const std::string& method,
                                                          const Json& params, const InteractionPlan& plan,
                                                          Language language) {
    InteractionConfirmation confirmation;
    const Json& cwd = member_or_null(params, "cwd");
    if (method == "item/commandExecution/requestApproval") {
        confirmation.action = InteractionAction::RunCommand;
        confirmation.detail = command_detail(params) + folder_line(cwd, language);
    } else if (method == "execCommandApproval") {
        confirmation.action = InteractionAction::RunCommand;
        confirmation.detail = command_words_detail(params) + folder_line(cwd, language);
    } else if (method == "item/fileChange/requestApproval") {
        confirmation.action = InteractionAction::ChangeFiles;
        std::vector<std::string> paths;
        if (auto item_id = string_member(params, "itemId")) {
            // This request carries only an item id, so the paths come from what the connection
            // knows about that item. An unknown item gives an empty list, and the prompt then says
            // that the files were not named.
            paths = connection.file_change_paths(*item_id).value_or(std::vector<std::string>());
        }
        confirmation.detail = file_change_prompt_text(paths, member_or_null(params, "grantRoot"), language);
    } else if (method == "applyPatchApproval") {
        confirmation.action = InteractionAction::ChangeFiles;
        confirmation.detail =
            file_change_prompt_text(patch_paths(params), member_or_null(params, "grantRoot"), language);
    } else if (method == "item/permissions/requestApproval") {
        confirmation.action = InteractionAction::BroaderAccess;
        confirmation.detail = dump_pretty(member_or_null(params, "permissions")) + folder_line(cwd, language);
    } else if (method == "mcpServer/elicitation/request") {
        // The maker's own server asks for its tools through the run's approval mode already.
        if (plan.server_name == "zelk-mirt") return std::nullopt;
        confirmation.action = InteractionAction::UseTool;
        confirmation.tool_name = plan.server_name;
        const Json* tool_params = elicitation_tool_params(params);
        std::string detail = text_or(params, "message", "") + "\n\n" + (tool_params ? dump_pretty(*tool_params) : "");
        // Trimming removes the blank line between the two parts when one is missing: an empty
        // message leaves only the tool's parameters.
        confirmation.detail = std::string(utf8_trim(detail));
    } else {
        return std::nullopt;
    }
    return confirmation;
}

}  // namespace

// Returns a piece to be appended to a detail text, so it brings its own blank line and is empty
// when no folder is known. Trimming serves only the test for blankness; the path is shown exactly
// as received.
std::string folder_line(const Json& cwd, Language language) {
    if (!cwd.is_string()) return "";
    std::string path = cwd.get<std::string>();
    if (utf8_trim(path).empty()) return "";
    return std::string(text_in(language, "\n\nMapp: ", "\n\nFolder: ")) + path;
}

std::string shell_quote_command(std::string_view word) {
    // Bytes outside this list, including those of non-ASCII letters, cause the word to be quoted.
    // The parameter is unsigned so that such bytes do not turn negative.
    auto plain = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-_./=:,@%+").find(static_cast<char>(c)) != std::string_view::npos;
    };
    // An empty word must be quoted too, or it would vanish from the joined command; it comes out
    // as ''.
    bool safe = !word.empty();
    for (unsigned char c : word) safe = safe && plain(c);
    if (safe) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            // A single quote cannot stand inside single quotes, so the quoting is closed, an
            // escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string file_change_prompt_text(const std::vector<std::string>& paths, const Json& grant_root, Language language) {
    std::string out;
    if (paths.empty()) {
        out = text_in(language, "(Codex angav inte vilka filer.)", "(Codex did not say which files.)");
    } else {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (i > 0) out += '\n';
            out += paths[i];
        }
    }
    // The write access is named even when no paths are known, since it reaches further than the
    // listed files. A blank or non-string root adds nothing.
    if (grant_root.is_string() && !utf8_trim(grant_root.get_ref<const std::string&>()).empty()) {
        out += text_in(language, "\n\nOch skrivrätt under: ", "\n\nAnd write access under: ");
        out += grant_root.get<std::string>();
    }
    return out;
}

std::optional<ApprovalOption> parse_question_option(const Json& value) {
    auto label = string_member(value, "label");
    if (!label) return std::nullopt;
    // The view points into `label`, so that string has to live until the cut copy is made below.
    // Only a label is required; without a description the option is still valid.
    std::string_view trimmed = utf8_trim(*label);
    if (trimmed.empty()) return std::nullopt;
    ApprovalOption option;
    option.label = std::string(utf8_prefix(trimmed, OPTION_LABEL_MAX_CHARS));
    if (auto description = string_member(value, "description")) {
        option.description = std::string(utf8_prefix(*description, OPTION_DESCRIPTION_MAX_CHARS));
    }
    return option;
}

std::optional<CodexQuestion> parse_user_input_question(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = string_member(value, "id");
    auto text = string_member(value, "question");
    if (!id || !text) return std::nullopt;
    std::string_view trimmed_id = utf8_trim(*id);
    std::string_view trimmed_text = utf8_trim(*text);
    // An id that is too long rejects the question, while a long text is merely cut: the reply is
    // keyed by the id, and a shortened one would name no question the server asked.
    if (trimmed_id.empty() || trimmed_id.size() > QUESTION_ID_MAX_BYTES || trimmed_text.empty()) return std::nullopt;
    CodexQuestion question;
    question.id = std::string(trimmed_id);
    // The temporary string from text_or lives to the end of this statement, long enough for the
    // prefix to be copied out of it. Storing the prefix as a view would leave it dangling.
    question.header = std::string(utf8_prefix(text_or(value, "header", "Fråga"), QUESTION_HEADER_MAX_CHARS));
    question.question = std::string(utf8_prefix(trimmed_text, QUESTION_TEXT_MAX_CHARS));
    const Json& options = member_or_null(value, "options");
    if (options.is_array()) {
        for (std::size_t i = 0; i < options.size() && i < MAX_QUESTION_OPTIONS; ++i) {
            if (auto option = parse_question_option(options[i])) question.options.push_back(std::move(*option));
        }
    }
    const Json& secret = member_or_null(value, "isSecret");
    // Only a real JSON true marks the question as secret; a missing member or the string "true"
    // does not.
    question.is_secret = secret.is_boolean() && secret.get<bool>();
    return question;
}

// Writes the reply in the form that belongs to the stored kind. Refusals also go through here, so
// the server gets a well-formed answer either way. `answers` matters only for UserInput.
Json build_interaction_result(const InteractionKind& kind, bool allow,
                              const std::optional<InteractionAnswers>& answers) {
    using T = InteractionKind::Type;
    switch (kind.type) {
        case T::Decision: return {{"decision", allow ? "accept" : "decline"}};
        case T::LegacyDecision:
            // The app server takes a legacy refusal only as an object that carries the reason.
            if (allow) return {{"decision", "approved"}};
            return {{"decision", {{"denied", {{"rejection", LEGACY_REFUSAL_REASON}}}}}};
        // A refusal is expressed as an empty set of permissions, and the scope is the same in both
        // cases.
        case T::Permissions: return {{"permissions", allow ? kind.permissions : Json::object()}, {"scope", "turn"}};
        case T::UserInput: {
            Json result = Json::object();
            if (allow && answers) {
                // The loop runs over the ids that were asked, not over the answers given, so an
                // answer to an unknown id is never sent. A question without an answer is left out,
                // and a refusal gives an empty `answers` object.
                for (const std::string& id : kind.question_ids) {
                    auto it = answers->find(id);
                    if (it == answers->end()) continue;
                    Json texts = Json::array();
                    for (std::size_t i = 0; i < it->second.size() && i < MAX_ANSWERS_PER_QUESTION; ++i) {
                        texts.push_back(std::string(utf8_prefix(it->second[i], ANSWER_MAX_CHARS)));
                    }
                    result[id] = {{"answers", std::move(texts)}};
                }
            }
            return {{"answers", std::move(result)}};
        }
        case T::McpElicitation:
            if (allow) return {{"action", "accept"}, {"content", Json::object()}};
            return {{"action", "decline"}, {"content", nullptr}};
    }
    return Json::object();
}

void handle_codex_server_request(CodexConnection& connection, const Json& message) {
    // Entry for callers outside `serialized`; code that already has a Hold calls the other
    // overload directly.
    connection.serialized(
        [&](const CodexConnection::Hold& hold) { handle_codex_server_request(connection, hold, message); });
}

void handle_codex_server_request(CodexConnection& connection, const CodexConnection::Hold& hold, const Json& message) {
    // `message` must contain "id", as a const Json cannot be read at a missing key; the dispatcher
    // tests this before it calls.
    const Json id = message["id"];
    // Without a method string the name is empty, matches no plan, and the request is answered as
    // unsupported.
    const std::string method = text_or(message, "method", "");
    const Json params = message.contains("params") ? message["params"] : Json(nullptr);
    std::optional<std::string> reason = string_member(params, "reason");
    // A blank reason would otherwise replace the default message and leave the prompt without
    // text.
    if (reason && utf8_trim(*reason).empty()) reason.reset();

    // Planning comes before holding back, so a request that cannot be supported is answered at
    // once, whatever the state of the turn.
    auto plan = plan_interaction(method, params, reason);
    if (!plan) {
        write_error_answer(connection, id, -32601, UNSUPPORTED_REQUEST_TEXT);
        return;
    }

    // A request of the run's thread that comes before its turn id is bound waits with the
    // notifications of that time: refusing it would refuse the run's own first approval.
    {
        const std::optional<std::string> thread = !params.is_object() ? std::nullopt
                                                  : params.contains("threadId")
                                                      ? string_member(params, "threadId")
                                                      : string_member(params, "conversationId");
        // True means that the connection has kept the request, so no reply is written and no
        // interaction is stored yet.
        if (connection.hold_back(thread, {method, params, id})) return;
    }

    // A stale request is refused in the form of its own kind, for example {"decision": "decline"},
    // so the server is not left waiting and the present run's user is not asked.
    if (belongs_to_another_turn(connection, params)) {
        (void)connection.write({{"id", id}, {"result", build_interaction_result(plan->kind, false, std::nullopt)}});
        return;
    }

    connection.note_progress();
    // The page knows the interaction by this name, for example "interaction-12". The server's own
    // id is stored with it and used only for the reply.
    const std::string request_id = "interaction-" + std::to_string(connection.next_id());
    // The confirmation reads the plan's server name, so it has to be built before the event below
    // moves that string away.
    auto confirmation = build_confirmation(connection, method, params, *plan, connection.language());
    // The interaction is stored before its event goes out, so an answer to that event finds it.
    connection.add_interaction(
        request_id, PendingInteraction{std::move(confirmation), connection.environment().now(), id, plan->kind});
    if (plan->question) {
        hold.emit({CodexSessionEvent::Question{request_id, std::move(plan->questions)}});
    } else {
        hold.emit({CodexSessionEvent::Approval{request_id, std::move(plan->server_name), std::move(plan->tool_title),
                                               std::move(plan->message), std::move(plan->arguments)}});
    }
}

Status respond_codex_interaction(CodexConnection& connection, std::string_view request_id, bool allow,
                                 const std::optional<InteractionAnswers>& answers) {
    return connection.serialized([&](const CodexConnection::Hold& hold) -> Status {
        // The callback builds the reply from the kind stored with the interaction, so the caller
        // has to know only the request id and the decision.
        const bool answered =
            ZELK_TRY_VALUE(connection.answer_interaction(hold, request_id, [&](const PendingInteraction& interaction) {
                return build_interaction_result(interaction.kind, allow, answers);
            }));
        // An id that is no longer pending, for instance because its interaction was dropped when
        // the output ended, gives the caller an error and emits nothing.
        if (!answered) return fail(std::string(INTERACTION_GONE_TEXT));
        const auto now = connection.environment().now();
        connection.visit_turn([&](std::optional<ActiveTurn>& turn) {
            // The time spent waiting for the user should not look like a stalled turn, so progress
            // is counted from the answer.
            if (turn) turn->last_progress = now;
        });
        // An answered request leaves the run's queue the same way as a withdrawn one; the event
        // pump then shows the next approval or clears the prompt.
        hold.emit({CodexSessionEvent::ApprovalWithdrawn{std::string(request_id)}});
        return {};
    });
}

std::optional<InteractionConfirmation> codex_interaction_confirmation(const CodexConnection& connection,
                                                                      std::string_view request_id) {
    std::optional<InteractionConfirmation> confirmation;
    connection.interaction_pending(request_id, &confirmation);
    // Empty both when the interaction needs no confirmation and when the lookup fills in nothing,
    // so the caller cannot tell the two apart here.
    return confirmation;
}

namespace {

void handle_answer(CodexConnection& connection, const Json& message) {
    const Json& id = message["id"];
    // Requests are matched by unsigned id, so a negative number, a string or null can belong to
    // none and is dropped. An id of -1 stops here, while 0 passes.
    if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<std::int64_t>() >= 0)) return;
    // The error is tested first, so a message carrying both an error and a result counts as
    // failed.
    if (message.contains("error")) {
        auto text = string_member(message["error"], "message");
        connection.deliver_answer(id.get<std::uint64_t>(),
                                  fail(text ? redact_secrets(*text) : std::string(CODEX_REJECTED_TEXT)));
    } else {
        connection.deliver_answer(id.get<std::uint64_t>(), message["result"]);
    }
}

}  // namespace

// Ends everything that still depends on the output. `failure` is set when reading was given up,
// and is empty when the output simply ended.
void finish_codex_output(CodexConnection& connection, const std::optional<std::string>& failure) {
    connection.end_output();
    // The app server's last words on standard error usually explain why it went away; give the
    // collector a moment to read them, bounded so that a descendant holding the pipe cannot stall us.
    // An app server whose output was given up on has not gone away: it has nothing to explain.
    if (!failure) connection.stderr_tail()->wait_finished(std::chrono::seconds(1));
    connection.serialized([&](const CodexConnection::Hold& hold) {
        std::optional<ActiveTurn> turn;
        // The turn is taken out of the connection, so it can be ended only once. On a connection
        // already closed it is left alone and no error event is emitted.
        if (!connection.closed()) turn = connection.take_turn();
        // The reason is picked in this order: the reading failure, the last text on standard
        // error, then the fixed exit text. Waiting requests and the run are given the same one.
        const std::string message =
            failure ? *failure : connection.stderr_tail()->get().value_or(std::string(CODEX_EXITED_TEXT));
        connection.fail_requests(message);
        connection.drop_interactions();
        // The event comes last, when no request or interaction is left open; in the event pump it
        // ends the run as an error.
        if (turn) hold.emit({CodexSessionEvent::Error{message}});
    });
}

// Runs until the output ends or reading fails, handling one message fully before it reads the
// next, so messages take effect in the order they were written.
void dispatch_codex_messages(CodexConnection& connection, CodexLineReader& reader) {
    std::optional<std::string> failure;
    while (true) {
        Result<std::optional<std::string>> line = reader.next();
        if (!line) {
            failure = line.error();
            break;
        }
        if (!*line || !is_valid_utf8(**line)) break;
        auto parsed = parse_json(**line);
        // A line that is not a JSON object, such as stray log output, is skipped without ending
        // the connection.
        if (!parsed || !parsed->is_object()) continue;
        const Json& message = *parsed;
        // The members decide the route: an id with a result or error is an answer, an id with a
        // method is a request that needs a reply, and a method alone is a notification. The answer
        // test comes first, and an object that fits none of these is ignored.
        const bool has_id = message.contains("id");
        if (has_id && (message.contains("result") || message.contains("error"))) {
            handle_answer(connection, message);
        } else if (has_id && message.contains("method")) {
            handle_codex_server_request(connection, message);
        } else if (message.contains("method") && message["method"].is_string()) {
            handle_codex_notification(connection, message["method"].get<std::string>(),
                                      message.contains("params") ? message["params"] : Json(nullptr));
        }
    }
    finish_codex_output(connection, failure);
    // The app server would go on with nobody reading what it writes: it is ended with the
    // connection. Its turn and the waiting requests have been told why by now.
    if (failure) connection.close();
}

// The shared pointer keeps the connection alive for as long as the loop runs, and the reader takes
// over the descriptor.
void read_codex_stdout(std::shared_ptr<CodexConnection> connection, UniqueFd fd) {
    CodexLineReader reader(std::move(fd), connection->interrupt(), connection->environment().max_line_bytes);
    dispatch_codex_messages(*connection, reader);
}

}  // namespace zelk
