# A scripted stand-in for the `claude` program of one run. The test writes a program made of a
# line that sets DIR (its temporary folder) and SCENARIO (a dict), then this file. It records its
# pid, arguments and token variable in DIR, answers the profile check's control requests as the
# scenario says, and answers the first user turn with a result.
#   SCENARIO["commands"]: the slash commands "initialize" reports (default none)
#   SCENARIO["statuses"]: the "mcpServers" of successive "mcp_status" answers; the last repeats
#   SCENARIO["exit_at_init"]: end without answering "initialize"
#   SCENARIO["exit_before_turn"]: end without reading the first turn
#   SCENARIO["flood"]: bytes written to standard output before the first turn is read
#   SCENARIO["linger"]: take the first turn and keep working on it until stopped
# Run as `codex exec`, it takes its whole input as the turn and ends.
import json, os, sys, time
def log(name, text):
    with open(os.path.join(DIR, name), "a") as f:
        f.write(text + "\n")
def out(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()
log("pids", str(os.getpid()))
log("args", json.dumps(sys.argv[1:]))
log("token", os.environ.get("ZELK_VASKOR_FILE_TOKEN", "<none>"))
if "exec" in sys.argv[1:]:
    log("turns", json.dumps(sys.stdin.read()))
    sys.exit(0)
if SCENARIO.get("exit_before_turn"):
    sys.exit(0)
if SCENARIO.get("flood"):
    out({"type": "system", "subtype": "noise", "text": "x" * SCENARIO["flood"]})
statuses = SCENARIO.get("statuses", [[]])
polls = 0
for raw in sys.stdin:
    message = json.loads(raw)
    if message.get("type") == "control_request":
        subtype = message["request"]["subtype"]
        log("requests", message["request_id"])
        if subtype == "initialize":
            if SCENARIO.get("exit_at_init"):
                sys.exit(0)
            payload = {"commands": SCENARIO.get("commands", [])}
        else:
            payload = {"mcpServers": statuses[min(polls, len(statuses) - 1)]}
            polls += 1
        out({"type": "control_response", "response": {"subtype": "success", "request_id": message["request_id"],
                                                      "response": payload}})
    elif message.get("type") == "user":
        log("turns", json.dumps(message))
        if SCENARIO.get("linger"):
            time.sleep(300)
        out({"type": "result", "subtype": "success", "result": "Klart."})
        sys.exit(0)
