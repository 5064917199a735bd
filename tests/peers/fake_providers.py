#!/usr/bin/python3
"""A loopback imitation of the cloud providers' HTTP APIs for the application's tests.

Usage: fake_providers.py SCENARIO RECORD
Listens on 127.0.0.1 on a port chosen by the system and prints that port on the first line of standard
output. SCENARIO is a JSON file: {"answers": [{"path": "/v1/images/generations", "status": 200,
"body": {...} | "text": "..." | "b64": "<bytes in base64>", "delay": seconds, "headers": {...},
"drop": true}, ...]}. Each request takes the first unused answer whose path equals the request's path
(without the query); without one it gets 404 with an error object. "{base}" in a body or text becomes
this server's address ("http://127.0.0.1:PORT"), "{port}" its port. An answer with "drop" closes the connection after its
delay without answering. Every request is appended to RECORD as one JSON line: its arrival time ("t",
seconds on a monotonic clock), method, path, query, headers, body (base64), the client's port, and for
multipart bodies the parts as Python's email package parses them (name, filename, content type, data in
base64).
"""
import base64
import email.parser
import email.policy
import json
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()


def parse_multipart(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\nMIME-Version: 1.0\r\n\r\n" + body)
    if not message.is_multipart():
        return None
    parts = []
    for part in message.iter_parts():
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content_type": part.get("Content-Type"),
            "data": base64.b64encode(part.get_payload(decode=True) or b"").decode("ascii"),
        })
    return {"boundary": message.get_boundary(), "parts": parts,
            "defects": [type(d).__name__ for d in message.defects]}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {
            "t": time.monotonic(),
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "headers": {k: v for k, v in self.headers.items()},
            "body": base64.b64encode(body).decode("ascii"),
            "client_port": self.client_address[1],
        }
        ctype = self.headers.get("Content-Type") or ""
        if ctype.startswith("multipart/"):
            record["multipart"] = parse_multipart(ctype, body)
        with LOCK:
            with open(self.server.record_path, "a") as out:
                out.write(json.dumps(record) + "\n")
            answer = None
            for a in self.server.answers:
                if not a.get("used") and a.get("path") == url.path:
                    a["used"] = True
                    answer = a
                    break
        if answer is None:
            answer = {"status": 404, "body": {"error": {"message": "no such path here", "code": "not_found",
                                                         "type": "invalid_request_error", "param": None}}}
        time.sleep(float(answer.get("delay", 0)))
        if answer.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        port = str(self.server.server_address[1])
        if "b64" in answer:
            payload = base64.b64decode(answer["b64"])
        else:
            text = answer["text"] if "text" in answer else json.dumps(answer.get("body", {}))
            payload = text.replace("{base}", "http://127.0.0.1:" + port).replace("{port}", port).encode()
        try:
            self.send_response(int(answer.get("status", 200)))
            self.send_header("Content-Type", "application/json")
            for k, v in answer.get("headers", {}).items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    scenario = json.load(open(sys.argv[1]))
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.answers = scenario.get("answers", [])
    server.record_path = sys.argv[2]
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
