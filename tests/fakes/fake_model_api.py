#!/usr/bin/env python3
"""A local stand-in for the model HTTP APIs that the agent programs talk to.

    fake_model_api.py LOG REPLY FAIL_STATUS [SCRIPT]

Listens on 127.0.0.1 (a port the system picks) and prints "http://127.0.0.1:PORT" as its first line.
Serves the Anthropic Messages API (POST /v1/messages, streamed or not, and its token count) and the
OpenAI Responses API (POST /v1/responses, streamed). Every turn is answered with the text REPLY;
when FAIL_STATUS is above 0 every model call is answered with that HTTP status and an error body,
and when it is -1 every turn's stream starts and then stays open without an answer (a model that
thinks until the turn is interrupted).
Each request is appended to LOG as one JSON line {"method", "path", "body"}. Ends when its standard
input closes, or after a bounded time.

SCRIPT, when given, is a JSON file holding a list of steps that make the model call tools:
    {"tool": NAME, "input": {...}}          a function call (Anthropic tool_use, OpenAI function_call)
    {"tool": NAME, "custom_input": "..."}   an OpenAI custom tool call (free-form input)
    {"text": "..."}                         a plain answer with this text
A turn's step is chosen by the number of tool results the request already carries, so the agent's
own side calls (titles, summaries, token counts) do not move the script on. NAME is matched as a
part of the names of the tools the request offers (the first that contains it is called; the
functions inside an OpenAI tool namespace, such as the tools of an MCP server, come after the
top-level tools and are called with their namespace); when the request offers no tools at all (a
side call) the answer is REPLY. Past the last step, REPLY.
"""

import http.server
import json
import os
import socketserver
import sys
import threading

LIMIT_SECONDS = 300
ERROR_TEXT = "The fake model API is failing on purpose"


class Api(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_path = ""
    reply = ""
    fail_status = 0
    script = []
    lock = threading.Lock()
    counter = 0

    def log_message(self, *args):
        pass

    def note(self, body):
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = body.decode("utf-8", "replace")
        with Api.lock, open(Api.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": self.command, "path": self.path, "body": parsed}, ensure_ascii=False) + "\n")
            Api.counter += 1
            return Api.counter

    def send_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_events(self, events):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        for name, value in events:
            self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(value))).encode())
            self.wfile.flush()
        self.close_connection = True

    def do_GET(self):
        self.note(b"")
        path = self.path.split("?")[0]
        if path.endswith("/models"):
            self.send_json(200, {"data": [], "models": []})
        else:
            self.send_json(404, {"error": {"type": "not_found_error", "message": "not found"}})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        n = self.note(body)
        path = self.path.split("?")[0]
        try:
            request = json.loads(body) if body else {}
        except ValueError:
            request = {}
        if path.endswith("/messages/count_tokens"):
            return self.send_json(200, {"input_tokens": 10})
        if Api.fail_status == -1 and (path.endswith("/messages") or path.endswith("/responses")):
            return self.hold()
        if Api.fail_status > 0 and (path.endswith("/messages") or path.endswith("/responses")):
            if path.endswith("/messages"):
                return self.send_json(Api.fail_status, {"type": "error", "error": {"type": "api_error", "message": ERROR_TEXT}})
            return self.send_json(Api.fail_status, {"error": {"type": "server_error", "code": "server_error", "message": ERROR_TEXT}})
        if path.endswith("/messages"):
            return self.anthropic(request, n)
        if path.endswith("/responses"):
            return self.openai_responses(request, n)
        self.send_json(404, {"error": {"type": "not_found_error", "message": "not found"}})

    def hold(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        self.wfile.write(b": thinking\n\n")
        self.wfile.flush()
        # Until the client goes away; the whole process ends with the test in any case.
        while self.rfile.read(1):
            pass
        self.close_connection = True

    def step(self, request, results, offered):
        """The script's step for this request, with the full name of the tool to call, or None."""
        if not offered or results >= len(Api.script):
            return None, None
        step = Api.script[results]
        if "tool" not in step:
            return step, None
        name = next((tool for tool in offered if step["tool"] in tool), step["tool"])
        return step, name

    def anthropic(self, request, n):
        results = sum(1 for message in request.get("messages", []) if isinstance(message.get("content"), list)
                      for block in message["content"] if isinstance(block, dict) and block.get("type") == "tool_result")
        offered = [tool.get("name", "") for tool in request.get("tools", []) or [] if isinstance(tool, dict)]
        step, name = self.step(request, results, offered)
        if name:
            return self.anthropic_tool_use(request, n, name, step.get("input", {}))
        text = step.get("text", Api.reply) if step else Api.reply
        model = request.get("model", "claude-test")
        usage = {"input_tokens": 10, "output_tokens": 5, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}
        message = {"id": "msg_%d" % n, "type": "message", "role": "assistant", "model": model,
                   "content": [], "stop_reason": None, "stop_sequence": None, "usage": usage}
        if not request.get("stream"):
            message["content"] = [{"type": "text", "text": text}]
            message["stop_reason"] = "end_turn"
            return self.send_json(200, message)
        self.send_events([
            ("message_start", {"type": "message_start", "message": message}),
            ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}),
            ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": text}}),
            ("content_block_stop", {"type": "content_block_stop", "index": 0}),
            ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                               "usage": {"output_tokens": 5}}),
            ("message_stop", {"type": "message_stop"}),
        ])

    def anthropic_tool_use(self, request, n, name, tool_input):
        usage = {"input_tokens": 10, "output_tokens": 5, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}
        block = {"type": "tool_use", "id": "toolu_%d" % n, "name": name, "input": tool_input}
        message = {"id": "msg_%d" % n, "type": "message", "role": "assistant", "model": request.get("model", "claude-test"),
                   "content": [], "stop_reason": None, "stop_sequence": None, "usage": usage}
        if not request.get("stream"):
            message["content"] = [block]
            message["stop_reason"] = "tool_use"
            return self.send_json(200, message)
        self.send_events([
            ("message_start", {"type": "message_start", "message": message}),
            ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": dict(block, input={})}),
            ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                     "delta": {"type": "input_json_delta", "partial_json": json.dumps(tool_input)}}),
            ("content_block_stop", {"type": "content_block_stop", "index": 0}),
            ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "tool_use", "stop_sequence": None},
                               "usage": {"output_tokens": 5}}),
            ("message_stop", {"type": "message_stop"}),
        ])

    def openai_responses(self, request, n):
        items = request.get("input", []) if isinstance(request.get("input"), list) else []
        results = sum(1 for item in items if isinstance(item, dict) and str(item.get("type", "")).endswith("_call_output"))
        tools = [tool for tool in request.get("tools", []) or [] if isinstance(tool, dict)]
        offered = [tool.get("name", "") for tool in tools]
        namespaces = {}
        for tool in tools:
            if tool.get("type") == "namespace":
                for inner in tool.get("tools", []) or []:
                    if isinstance(inner, dict):
                        namespaces.setdefault(inner.get("name", ""), tool.get("name", ""))
        step, name = self.step(request, results, offered + list(namespaces))
        if name:
            return self.openai_tool_call(request, n, name, step, namespaces.get(name) if name not in offered else None)
        text = step.get("text", Api.reply) if step else Api.reply
        response_id = "resp_%d" % n
        item_id = "msg_%d" % n
        usage = {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 5,
                 "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 15}
        item = {"type": "message", "id": item_id, "role": "assistant", "status": "completed",
                "content": [{"type": "output_text", "text": text, "annotations": []}]}
        base = {"id": response_id, "object": "response", "model": request.get("model", "gpt-test"), "output": []}
        self.send_events([
            ("response.created", {"type": "response.created", "response": dict(base, status="in_progress")}),
            ("response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                            "item": dict(item, status="in_progress", content=[])}),
            ("response.output_text.delta", {"type": "response.output_text.delta", "item_id": item_id,
                                            "output_index": 0, "content_index": 0, "delta": text}),
            ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": item}),
            ("response.completed", {"type": "response.completed",
                                    "response": dict(base, status="completed", output=[item], usage=usage)}),
        ])

    def openai_tool_call(self, request, n, name, step, namespace=None):
        usage = {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 5,
                 "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 15}
        base = {"id": "resp_%d" % n, "object": "response", "model": request.get("model", "gpt-test"), "output": []}
        item_id = "fc_%d" % n
        if "custom_input" in step:
            item = {"type": "custom_tool_call", "id": item_id, "call_id": "call_%d" % n, "name": name,
                    "input": step["custom_input"], "status": "completed"}
            added = dict(item, input="", status="in_progress")
            deltas = [("response.custom_tool_call_input.delta", {"type": "response.custom_tool_call_input.delta",
                                                                  "item_id": item_id, "output_index": 0,
                                                                  "delta": step["custom_input"]})]
        else:
            arguments = json.dumps(step.get("input", {}))
            item = {"type": "function_call", "id": item_id, "call_id": "call_%d" % n, "name": name,
                    "arguments": arguments, "status": "completed"}
            if namespace:
                item["namespace"] = namespace
            added = dict(item, arguments="", status="in_progress")
            deltas = [("response.function_call_arguments.delta", {"type": "response.function_call_arguments.delta",
                                                                   "item_id": item_id, "output_index": 0, "delta": arguments}),
                      ("response.function_call_arguments.done", {"type": "response.function_call_arguments.done",
                                                                  "item_id": item_id, "output_index": 0, "arguments": arguments})]
        self.send_events([
            ("response.created", {"type": "response.created", "response": dict(base, status="in_progress")}),
            ("response.output_item.added", {"type": "response.output_item.added", "output_index": 0, "item": added}),
        ] + deltas + [
            ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": item}),
            ("response.completed", {"type": "response.completed",
                                    "response": dict(base, status="completed", output=[item], usage=usage)}),
        ])


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    Api.log_path, Api.reply, Api.fail_status = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if len(sys.argv) > 4:
        with open(sys.argv[4], encoding="utf-8") as script:
            Api.script = json.load(script)
    server = Server(("127.0.0.1", 0), Api)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("http://127.0.0.1:%d\n" % server.server_address[1])
    sys.stdout.flush()
    # Ends with the test: when its standard input closes, or at the latest after the limit.
    done = threading.Event()

    def wait_for_end_of_input():
        sys.stdin.buffer.read()
        done.set()

    threading.Thread(target=wait_for_end_of_input, daemon=True).start()
    done.wait(LIMIT_SECONDS)
    # Open streams are not waited for: the process simply ends.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
