// The page's bridge calls: the IPC key and access checks, and the dispatcher of the 21 commands.
// Every call is answered exactly once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "config/access_table.h"
#include "shell/bridge_call.h"

namespace zelk {

class Application;

// Whether `name` is one of the 21 commands of the command table, byte for byte.
bool is_bridge_command(std::string_view name);

// Takes the call when the name is one of the 21 and answers it: at once on the main thread, or
// later from the application's blocking pool. Main thread.
bool handle_invoke(Application& app, BridgeCall call);

// The largest raw bridge message taken; larger ones are refused unread. Far above any legal call
// (the largest, an agent request with its page context, stays well under a megabyte).
inline constexpr std::size_t MAX_BRIDGE_MESSAGE_BYTES = 8 * 1024 * 1024;

// The entry of one raw message from a page: {"cmd", "args", "key"}. A message larger than
// MAX_BRIDGE_MESSAGE_BYTES is refused unread, one that is not a JSON object after one scan for its
// "cmd" and "key", and one without this process's IPC key (compared in constant time) without
// running anything. Then the message is read strictly (duplicate members refused), the access
// table decides, "args" must be a map, and handle_invoke takes the call. `reply` receives exactly
// one answer. Main thread.
void handle_bridge_message(Application& app, const std::string& window_label,
                           const std::optional<std::string>& page_url, PageSource source, std::string_view message_json,
                           Resolver::Sink reply);

}  // namespace zelk
