# A scripted `claude` or `codex` for the provider tests. A wrapper named after the program runs
# this file with the program's name first. The behaviour comes from $HOME/fake-<name>.json: a list
# of [prefix, responses] pairs; the first prefix that the joined arguments equal or begin with
# (followed by a space) wins, and its responses are used one per call, the last one again and
# again. Every call is appended to $HOME/calls-<name>.jsonl with its arguments, whether its input
# is a terminal, and its PATH.
#
# A response may hold: "stdout", "stderr" (texts), "stdout_bytes" (a count of "x" bytes), "exit"
# (code, default 0), "sleep" (seconds before exiting), "sleeper" (start a `sleep 30` that keeps the
# outputs open and write its pid to $HOME/sleeper.pid), "touch" (a file under $HOME to create),
# "claude_models" (read one input line, print "before" lines, then "response" as a control
# response), "codex_models" (answer initialize, then each model/list with the next of "pages"),
# "silent" (read input and never answer).
import json, os, subprocess, sys, time

name = sys.argv[1]
args = sys.argv[2:]
home = os.environ["HOME"]

with open(os.path.join(home, "calls-%s.jsonl" % name), "a") as f:
    f.write(json.dumps({"args": args, "tty": os.isatty(0), "path": os.environ.get("PATH", "")}) + "\n")

with open(os.path.join(home, "fake-%s.json" % name)) as f:
    scenario = json.load(f)

joined = " ".join(args)
chosen = None
for index, (prefix, responses) in enumerate(scenario):
    if joined == prefix or joined.startswith(prefix + " "):
        chosen = (index, responses)
        break
if chosen is None:
    sys.stderr.write("error: unknown command '%s'\n" % joined)
    sys.exit(2)

index, responses = chosen
counts_path = os.path.join(home, "counts-%s.json" % name)
counts = json.load(open(counts_path)) if os.path.exists(counts_path) else {}
used = counts.get(str(index), 0)
counts[str(index)] = used + 1
json.dump(counts, open(counts_path, "w"))
response = responses[min(used, len(responses) - 1)]

def send(value):
    sys.stdout.write(value if isinstance(value, str) else json.dumps(value))
    sys.stdout.write("\n")
    sys.stdout.flush()

if response.get("touch"):
    open(os.path.join(home, response["touch"]), "w").close()
if response.get("sleeper"):
    sleeper = subprocess.Popen(["sleep", "30"])
    with open(os.path.join(home, "sleeper.pid"), "w") as f:
        f.write(str(sleeper.pid))
if "claude_models" in response:
    plan = response["claude_models"]
    request = sys.stdin.readline()
    with open(os.path.join(home, "models-requests.jsonl"), "a") as f:
        f.write(request)
    for line in plan.get("before", []):
        send(line)
    if "response" in plan:
        send({"type": "control_response", "response": {"subtype": "success", "request_id": "zelk_models",
                                                       "response": plan["response"]}})
    time.sleep(30)
if "codex_models" in response:
    pages = response["codex_models"]["pages"]
    served = 0
    for line in sys.stdin:
        with open(os.path.join(home, "models-requests.jsonl"), "a") as f:
            f.write(line)
        message = json.loads(line)
        if message.get("method") == "initialize":
            send({"id": message["id"], "result": {"userAgent": "fake"}})
        elif message.get("method") == "model/list":
            send({"id": message["id"], "result": pages[min(served, len(pages) - 1)]})
            served += 1
    sys.exit(0)
if response.get("silent"):
    sys.stdin.read()
    time.sleep(30)
if "stdout" in response:
    sys.stdout.write(response["stdout"])
if "stdout_bytes" in response:
    sys.stdout.write("x" * response["stdout_bytes"])
sys.stdout.flush()
if "stderr" in response:
    sys.stderr.write(response["stderr"])
    sys.stderr.flush()
if response.get("sleep"):
    time.sleep(response["sleep"])
sys.exit(response.get("exit", 0))
