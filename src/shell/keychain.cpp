/*
 * Serves the page's secrets from the desktop keychain through one gate, which checks the key
 * before it looks for a keychain. Each call passes the application identifier and the key, so one
 * entry belongs to one pair. Telling the windows about changed tokens is a separate call; writing
 * and deleting do not make it.
 */
#include "shell/keychain.h"

#include "shell/app.h"
#include "services/vaskor_origin.h"

namespace zelk {

namespace {

Result<Keychain*> keychain_for(Application& app, std::string_view key) {
    if (!is_supported_keychain_key(key)) return fail(UNSUPPORTED_KEYCHAIN_KEY);
    if (app.platform().keychain == nullptr) return fail("no keychain available");
    return app.platform().keychain;
}

}  // namespace

Result<std::optional<std::string>> read_keychain_secret(Application& app, std::string_view key) {
    auto keychain = ZELK_TRY_VALUE(keychain_for(app, key));
    return keychain->get(app.context().identifier, std::string(key));
}

Status write_keychain_secret(Application& app, std::string_view key, const std::string& value) {
    auto keychain = ZELK_TRY_VALUE(keychain_for(app, key));
    return keychain->set(app.context().identifier, std::string(key), value);
}

Status delete_keychain_secret(Application& app, std::string_view key) {
    auto keychain = ZELK_TRY_VALUE(keychain_for(app, key));
    // Whatever a successful removal reports is dropped; only its error text travels on.
    auto removed = keychain->remove(app.context().identifier, std::string(key));
    if (!removed) return fail(removed.error());
    return {};
}

void broadcast_auth_changed(Application& app, const std::string& caller_label, std::string_view key) {
    if (key != "zelk_token" && key != "zelk_refresh_token") return;
    app.page_events().dispatch_script_everywhere(NATIVE_AUTH_CHANGED_SCRIPT, caller_label);
}

}  // namespace zelk
