// The Vaskor session an upload borrows: the page keeps its access token in the keychain under
// "zelk_token", and every step of an upload that needs it checks afresh that the token still
// belongs to the upload's actor and workspace, has not expired, and is of a kind that may upload.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/keychain.h"

namespace zelk {

inline constexpr std::string_view SESSION_TOKEN_KEY = "zelk_token";
inline constexpr std::string_view UPLOAD_SESSION_INACTIVE = "upload_session_inactive";
inline constexpr std::string_view SESSION_REQUIRED = "session_required";
inline constexpr std::string_view SESSION_ACTOR_WORKSPACE_CHANGED = "session_actor_workspace_changed";

// Where the session token is kept: the keychain and the application identifier that is its service.
struct SessionStore {
    Keychain* keychain = nullptr;
    std::string service;
    // Whole seconds since the UNIX epoch; tests hand in their own clock.
    std::function<std::int64_t()> now_seconds;
    // Once raised, a keychain read under way gives up at once and later ones fail at once, so that
    // no read waits on a keychain that does not answer (one locked, whose unlock prompt is left
    // open) once the application ends. None: a read waits as long as the keychain allows.
    std::shared_ptr<const Interrupt> cancel = nullptr;
};

// True while the run (or page call) that a tool call serves is still the current one. Shared by
// the call, its token source and the picker, and safe to call from any thread.
using RunCurrentCheck = std::function<bool()>;

// Holds `run_id` and answers whether `active_run_id` still yields it.
RunCurrentCheck make_run_current_check(std::function<std::optional<std::string>()> active_run_id, std::string run_id);

// 5 to 160 bytes, beginning with "zelk_", only ASCII letters, digits, '-', '.', '_' and ':'.
bool is_supported_keychain_key(std::string_view key);

// The stored text of `key` in the application's service, none when there is no entry, or the
// storage's error text ("unsupported Keychain key" for a refused key, the keychain's own text for a
// read the store's `cancel` ended). Thread-safe.
Result<std::optional<std::string>> read_keychain_secret(const SessionStore& store, std::string_view key);

// True when the payload is an object holding "imp", "ro", "pv" or "api_key_id" with a value other
// than null and false.
bool has_forbidden_session_claim(const Json& payload);

// Base64url without padding; none for padding, a character outside the alphabet or non-zero
// trailing bits.
std::optional<std::string> decode_base64url(std::string_view text);

// The session token, or UPLOAD_SESSION_INACTIVE, SESSION_REQUIRED or
// SESSION_ACTOR_WORKSPACE_CHANGED. Reads the keychain and the clock afresh on every call.
// Thread-safe.
Result<std::string> check_upload_session(const SessionStore& store, std::string_view actor, std::string_view workspace,
                                         const RunCurrentCheck& run_current);

}  // namespace zelk
