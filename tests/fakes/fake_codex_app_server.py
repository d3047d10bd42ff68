#!/usr/bin/env python3
"""A scripted stand-in for `codex app-server --stdio`.

Usage: fake_codex_app_server.py SCRIPT.json LOG.jsonl [codex arguments...]

It reads JSON-RPC lines on standard input and acts out the script's steps in order:
  {"recv": METHOD, "reply": RESULT}      wait for a request of METHOD, answer RESULT
  {"recv": METHOD, "error": ERROR}       ... answer with an error object
  {"recv": METHOD}                       ... and never answer it
  {"send": MESSAGE}                      write MESSAGE as one line ("$id:METHOD" in any string
                                         is replaced by the id of the last request of METHOD)
  {"send_raw": TEXT}                     write TEXT and a line feed as they are
  {"recv_answer": ID}                    wait for the answer to a server request of id ID
  {"stderr": TEXT}                       write TEXT as a line to standard error
  {"exit": CODE}                         end at once with CODE
While a step waits, requests whose method is in the script's "auto" map get that result. When the
steps are done, the fake keeps answering "auto" requests until its input ends. Every line read is
appended to LOG as {"in": message}; the first log line is {"start": {...}} with the arguments, a
few environment variables, the process and group ids and the id of a grandchild, when the script
asks for one with "grandchild": true (a `sleep` in the same process group), and of one in a session
of its own with "session_child": true (a `sleep` that left the group, holding none of the pipes).
With "shell": COMMANDS, the server runs COMMANDS under /bin/sh beside its work, holding none of its
pipes. When the variable
ZELK_FAKE_CODEX_TRACE names a file, every line read is appended there too, so that a developer can
check what the client sends against the real program's schema.
"""
import json
import os
import subprocess
import sys


def main():
    script = json.load(open(sys.argv[1]))
    log = open(sys.argv[2], "a", buffering=1)
    grandchild = None
    if script.get("grandchild"):
        grandchild = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).pid
    session_child = None
    if script.get("session_child"):
        session_child = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True).pid
    if script.get("shell"):
        subprocess.Popen(["/bin/sh", "-c", script["shell"]], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    env = {k: os.environ.get(k) for k in ("NO_COLOR", "ZELK_VASKOR_FILE_TOKEN", "PATH")}
    log.write(json.dumps({"start": {"argv": sys.argv[3:], "env": env, "pid": os.getpid(),
                                    "pgid": os.getpgid(0), "cwd": os.getcwd(),
                                    "grandchild": grandchild, "session_child": session_child}}) + "\n")
    trace_path = os.environ.get("ZELK_FAKE_CODEX_TRACE")
    trace = open(trace_path, "a", buffering=1) if trace_path else None
    auto = script.get("auto", {})
    last_ids = {}

    def write(line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    def substitute(value):
        if isinstance(value, str) and value.startswith("$id:"):
            return last_ids.get(value[4:])
        if isinstance(value, list):
            return [substitute(v) for v in value]
        if isinstance(value, dict):
            return {k: substitute(v) for k, v in value.items()}
        return value

    def read_message():
        line = sys.stdin.readline()
        if not line:
            log.write(json.dumps({"eof": True}) + "\n")
            return None
        try:
            message = json.loads(line)
        except ValueError:
            message = {"unparsed": line}
        log.write(json.dumps({"in": message, "raw": line.rstrip("\n")}) + "\n")
        if trace:
            trace.write(line if line.endswith("\n") else line + "\n")
        if isinstance(message, dict) and "method" in message and "id" in message:
            last_ids[message["method"]] = message["id"]
        return message

    def auto_answer(message):
        method = message.get("method")
        if "id" in message and method in auto:
            write(json.dumps({"id": message["id"], "result": auto[method]}))
            return True
        return False

    for step in script.get("steps", []):
        if "recv" in step:
            while True:
                message = read_message()
                if message is None:
                    return
                if message.get("method") == step["recv"] and "id" in message:
                    break
                auto_answer(message)
            if "reply" in step:
                write(json.dumps({"id": message["id"], "result": step["reply"]}))
            elif "error" in step:
                write(json.dumps({"id": message["id"], "error": step["error"]}))
        elif "recv_answer" in step:
            while True:
                message = read_message()
                if message is None:
                    return
                if message.get("id") == step["recv_answer"] and "method" not in message:
                    break
                auto_answer(message)
        elif "send" in step:
            write(json.dumps(substitute(step["send"])))
        elif "send_raw" in step:
            write(step["send_raw"])
        elif "stderr" in step:
            sys.stderr.write(step["stderr"] + "\n")
            sys.stderr.flush()
        elif "exit" in step:
            sys.stdout.flush()
            os._exit(step["exit"])
    while True:
        message = read_message()
        if message is None:
            return
        auto_answer(message)


if __name__ == "__main__":
    main()
