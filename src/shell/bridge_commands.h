// The bridge's one command table: each of the 21 commands with where its body runs and its
// handler. The handlers are the shell's adapters: they read the call's arguments through the
// call's argument reader, call the subsystem that owns the command, and answer.
#pragma once

#include <span>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace zelk {

class Application;
class ArgumentReader;
struct BridgeCall;

// Where a command's body runs: at once on the main thread, or on the blocking pool when it may
// wait (a child process, a dialog, the network) and the window must not.
enum class RunsOn { MainThread, BlockingPool };

// `args` reads the arguments of `call`.
using CommandHandler = Result<OrderedJson> (*)(Application& app, const BridgeCall& call, const ArgumentReader& args);

struct BridgeCommand {
    std::string_view name;
    RunsOn runs_on;
    CommandHandler handler;
};

// The 21 commands. Thread-safe.
std::span<const BridgeCommand> bridge_commands();

// The command of this name, byte for byte; none for any other name. Thread-safe.
const BridgeCommand* find_bridge_command(std::string_view name);

}  // namespace zelk
