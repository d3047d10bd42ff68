// The checks a run start makes of its request before anything is launched, and the keys of the
// native start approval. The checks against the runs under way are the run registry's
// (run_registry.h); the session a run continues is the thread store's (stored_threads.h). The
// Vaskor profile check of a Claude run, which follows the launch, is in profile_check.h.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/request.h"
#include "agent/run_registry.h"
#include "agent/types.h"
#include "base/result.h"

namespace zelk {

inline constexpr std::size_t PROMPT_LIMIT_BYTES = 16'000;
inline constexpr std::size_t MAX_SOURCE_MATERIALS = 12;
inline constexpr std::size_t MAX_MATERIAL_ID_BYTES = 80;
inline constexpr std::size_t MAX_MATERIAL_FILENAME_CHARS = 250;
inline constexpr std::size_t MAX_MATERIAL_TEXT_CHARS = 30'000;
inline constexpr std::size_t MAX_IDENTIFIER_BYTES = 160;
inline constexpr std::size_t MAX_MODEL_ID_BYTES = 200;
inline constexpr std::size_t MAX_ROUTE_BYTES = 512;

// The texts a refused start shows the page, in the order of the checks.
inline constexpr std::string_view INVALID_ACTOR_TEXT = "Ogiltig aktörsidentitet";
inline constexpr std::string_view MODEL_NOT_FOR_PROVIDER_TEXT = "Den valda modellen hör inte till den lokala agenten";
inline constexpr std::string_view INVALID_WORKSPACE_TEXT = "Ogiltig workspace-identitet";
inline constexpr std::string_view EMPTY_PROMPT_TEXT = "Skriv något till din AI";
inline constexpr std::string_view PROMPT_TOO_LONG_TEXT = "Meddelandet är för långt för den lokala bryggan";
inline constexpr std::string_view SOURCE_MATERIALS_REFUSED_TEXT =
    "Kursmaterialet ryms inte eller är ogiltigt. Inget har skickats eller klippts bort.";
inline constexpr std::string_view INVALID_ROUTE_TEXT = "Ogiltig Vaskor-sökväg";
inline constexpr std::string_view SIGN_IN_REQUIRED_TEXT = "Logga in i Vaskor för att använda din AI";

// 1 to 160 bytes, each an ASCII letter, a digit, "-", ".", ":" or "_": workspace keys and actor ids.
bool is_agent_identifier(std::string_view text);

// 1 to 200 bytes, not beginning with "-", only ASCII letters, digits and "-", "_", ".", ":", "/",
// "@", "[", "]".
bool is_valid_model_id(std::string_view model_id);

// True (refuse) at the first material, in list order, whose id is not 1 to 80 bytes of ASCII
// letters, digits and "-", repeats an earlier id, whose filename is blank or longer than 250
// characters, or whose text is blank or longer than 30,000 characters. The total is not tested here.
bool check_material_ids(const std::vector<SourceMaterial>& materials);

// The checks of the request alone, in the start's order (actor, model, workspace, prompt, source
// materials, route); the first that fails answers its text. Thread-safe.
Status check_start_request(const LocalAgentRequest& request);

// SIGN_IN_REQUIRED_TEXT unless the request carries an actorId.
Status require_actor(const LocalAgentRequest& request);

// "<provider>\0<workspaceKey>\0<actorId or empty>": the key of a start approval.
std::string start_approval_key(std::string_view provider_name, std::string_view workspace_key,
                               const std::optional<std::string>& actor_id);
// "<provider>\0<program path>": the key of an approved agent program.
std::string executable_approval_key(std::string_view provider_name, std::string_view program_path);

}  // namespace zelk
