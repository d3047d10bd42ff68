// The app server's own requests: the reader loop that sorts every line, server requests turned
// into pending interactions with their native confirmation, and the answers sent back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/connection.h"

namespace zelk {

inline constexpr std::string_view CODEX_REQUESTER = "Codex på den här datorn";
inline constexpr std::size_t MAX_CODEX_QUESTIONS = 3;
inline constexpr std::size_t QUESTION_ID_MAX_BYTES = 120;
inline constexpr std::size_t QUESTION_HEADER_MAX_CHARS = 120;
inline constexpr std::size_t QUESTION_TEXT_MAX_CHARS = 1000;
inline constexpr std::size_t MAX_QUESTION_OPTIONS = 8;
inline constexpr std::size_t OPTION_LABEL_MAX_CHARS = 200;
inline constexpr std::size_t OPTION_DESCRIPTION_MAX_CHARS = 500;
inline constexpr std::size_t MAX_ANSWERS_PER_QUESTION = 8;
inline constexpr std::size_t ANSWER_MAX_CHARS = 2000;

inline constexpr std::string_view UNSUPPORTED_REQUEST_TEXT = "Zelk Vaskor stöder inte detta interaktiva anrop";
inline constexpr std::string_view INTERACTION_NOT_STORED_TEXT = "Zelk Vaskor kunde inte spara frågan";
inline constexpr std::string_view INTERACTION_GONE_TEXT = "Godkännandet finns inte längre";

// The reason the model gives for a refused legacy approval. The legacy decision form the app
// server accepts for a refusal carries such a reason.
inline constexpr std::string_view LEGACY_REFUSAL_REASON = "The user denied this request in Zelk Vaskor.";

// The end of the app server's output, or of reading it when `failure` says why the output cannot
// be read on: fails the waiting requests and the running turn (unless the application closed the
// connection itself) with `failure`, else with what the app server last said on standard error.
// Called again it changes nothing. Thread-safe.
void finish_codex_output(CodexConnection& connection, const std::optional<std::string>& failure);

// Body of the stdout reader: handles every line until the output ends, then fails the waiting
// requests and the running turn (unless the application closed the connection itself). A line too
// long to read fails them with CODEX_LINE_TOO_LONG_TEXT and closes the connection.
void dispatch_codex_messages(CodexConnection& connection, CodexLineReader& reader);

// Body of the stdout reader thread: sorts every line of the app server into answers, notifications
// and server requests until the output ends (or the connection is closed), then fails every waiting
// request and the running turn.
void read_codex_stdout(std::shared_ptr<CodexConnection> connection, UniqueFd fd);

// Handles one server request (a message with `id` and `method`) inside the connection's
// `serialized`. Thread-safe.
void handle_codex_server_request(CodexConnection& connection, const Json& message);
// The same inside a `serialized` body of the caller's.
void handle_codex_server_request(CodexConnection& connection, const CodexConnection::Hold& hold, const Json& message);

// The result that answers an interaction of this kind.
Json build_interaction_result(const InteractionKind& kind, bool allow,
                              const std::optional<InteractionAnswers>& answers);

// Sends the page's answer to the interaction stored under `request_id` ("interaction-N"). Fails with
// "Godkännandet finns inte längre" when it is not (or no longer) pending, or with the write's error,
// in which case the interaction stays pending. Runs inside the connection's `serialized`.
// Thread-safe.
Status respond_codex_interaction(CodexConnection& connection, std::string_view request_id, bool allow,
                                 const std::optional<InteractionAnswers>& answers);

// The confirmation stored with the interaction, if any, for the native prompt before an allow.
// Thread-safe.
std::optional<InteractionConfirmation> codex_interaction_confirmation(const CodexConnection& connection,
                                                                      std::string_view request_id);

// Helpers of the confirmation texts.
std::string folder_line(const Json& cwd, Language language);
std::string shell_quote_command(std::string_view word);
std::string file_change_prompt_text(const std::vector<std::string>& paths, const Json& grant_root, Language language);
std::optional<CodexQuestion> parse_user_input_question(const Json& value);
std::optional<ApprovalOption> parse_question_option(const Json& value);

}  // namespace zelk
