// The page's secrets in the desktop's keychain: generic passwords whose service is the
// application identifier and whose account is the page's key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
// The key rule, shared with the upload's session check.
#include "upload/upload_session.h"

namespace zelk {

class Application;

inline constexpr const char* UNSUPPORTED_KEYCHAIN_KEY = "unsupported Keychain key";

// The stored text, none when there is no entry, or the storage's error text ("unsupported
// Keychain key" for a refused key). Thread-safe.
Result<std::optional<std::string>> read_keychain_secret(Application& app, std::string_view key);
Status write_keychain_secret(Application& app, std::string_view key, const std::string& value);
// Deleting an entry that does not exist succeeds.
Status delete_keychain_secret(Application& app, std::string_view key);

// Tells every other window on the Vaskor origin that the session tokens changed, when `key` is
// "zelk_token" or "zelk_refresh_token". Never fails. Thread-safe.
void broadcast_auth_changed(Application& app, const std::string& caller_label, std::string_view key);

}  // namespace zelk
