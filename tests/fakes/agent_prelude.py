# Helpers every fake agent program starts with: the output reader and supervisor tests write a
# small Python program per run, made of a line that sets DIR (the test's temporary folder), this
# file, and the run's own steps, which print scripted output, read the program's input and write
# what they read into files in DIR.
import json, os, subprocess, sys, time
def out(value):
    sys.stdout.write(value if isinstance(value, str) else json.dumps(value, ensure_ascii=False))
    sys.stdout.write("\n")
    sys.stdout.flush()
def raw(data):
    sys.stdout.buffer.write(data)
    sys.stdout.flush()
def err(text):
    sys.stderr.write(text)
    sys.stderr.flush()
def read_line_to(name):
    line = sys.stdin.buffer.readline()
    with open(os.path.join(DIR, name), "wb") as f:
        f.write(line)
def read_to_end_to(name):
    data = sys.stdin.buffer.read()
    with open(os.path.join(DIR, name), "wb") as f:
        f.write(b"closed:" + data)
def publish(name, text):
    # Whole or not at all: a test that waits for the file to appear never reads it half-written.
    with open(os.path.join(DIR, name + ".part"), "w") as f:
        f.write(text)
    os.replace(os.path.join(DIR, name + ".part"), os.path.join(DIR, name))
def assistant(*content):
    out({"type": "assistant", "message": {"role": "assistant", "content": list(content)}})
def user(*content):
    out({"type": "user", "message": {"role": "user", "content": list(content)}})
def permission(request_id, tool_name, **extra):
    request = {"subtype": "can_use_tool", "tool_name": tool_name, "tool_use_id": "tu-" + request_id,
               "input": {"action": "update_page"}}
    request.update(extra)
    out({"type": "control_request", "request_id": request_id, "request": request})
def cancel(request_id):
    out({"type": "control_cancel_request", "request_id": request_id})
