// The native gate before a local agent program starts: the user confirms the first start of an
// agent program in a desktop dialog, outside the web page. Consents are remembered per start
// context for the life of the process, and per agent program across launches in a small file in
// the data folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "base/result.h"

namespace zelk {

struct AgentContext;

inline constexpr std::string_view START_APPROVALS_FILE = "native-start-approvals.json";
// The most program keys read from or written to the file.
inline constexpr std::size_t MAX_STORED_START_APPROVALS = 32;

inline constexpr std::string_view START_DENIED_TEXT_SV =
    "Starten nekades i dialogfönstret. Ingen körning har startats.";
inline constexpr std::string_view START_DENIED_TEXT_EN =
    "The start was denied in the dialog window. Nothing was started.";

// The start contexts approved in this process (start approval keys). Never saved, never cleared;
// one per application. Thread-safe through its lock, which is held only for a lookup or an insert.
class NativeTrustState {
public:
    bool is_approved(const std::string& start_key) const;
    void approve(const std::string& start_key);

private:
    mutable std::mutex mutex_;
    std::set<std::string> approved_starts_;
};

// What the question shows besides the keys.
struct StartApprovalContext {
    Provider provider = Provider::Claude;
    std::string workspace_key;
    std::optional<std::string> workspace_label;
    std::string program_path;  // the agent program that will run, as display text
};

// Consent (success) or the error text that ends the start. Asks the user unless the start context
// was approved before in this process or the program's key is in the approvals file; only a consent
// is remembered. Blocks its thread while the question is open: call it from a worker thread (on the
// main thread the dialog runs in a nested modal loop). A failure to read or write the file is never
// reported: an unreadable file counts as empty, and an unsaved consent holds until the application
// quits. Thread-safe.
Status approve_native_start(AgentContext& agent, std::string_view start_key, std::string_view executable_key,
                            const StartApprovalContext& context);

// The program keys stored in the file: the first 32 string elements of "starts" when the file is a
// JSON object whose "version" is the integer 1 and whose "starts" is an array; otherwise (missing,
// unreadable, malformed) none. Never fails. Thread-safe.
std::set<std::string> read_start_approvals(const std::filesystem::path& path);

// The file's text for these keys: pretty-printed, "starts" (ascending byte order, at most 32)
// before "version", without a trailing line break.
std::string write_start_approvals(const std::set<std::string>& keys);

// Adds `executable_key` to the file at `path`, replacing any entry of the same provider and keeping
// at most 31 others (the lowest in byte order). Creates the folder when missing. Saves by this
// process are serialised, so concurrent saves never lose each other's entries, and each writes its
// own temporary file before the rename. Answers why the file could not be saved. Thread-safe.
Status remember_approved_program(const std::filesystem::path& path, std::string_view executable_key);

// The text of an approval key before its first NUL character (the whole key without one).
std::string_view approval_key_provider(std::string_view key);

}  // namespace zelk
