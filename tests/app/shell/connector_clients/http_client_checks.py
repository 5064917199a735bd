"""Drives the connector with Python's http.client and prints one JSON object of outcomes.

    python3 http_client_checks.py <port> <token>

Each outcome is {"status": int, "body": object} for an answer, or {"closed": true} when the connector
closed the connection without answering.
"""
import http.client
import json
import socket
import sys

PORT = int(sys.argv[1])
AUTH = "Bearer " + sys.argv[2]
MAX = 67108864


def outcome(conn):
    try:
        r = conn.getresponse()
        body = r.read()
        return {"status": r.status, "body": json.loads(body)}
    except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
        return {"closed": True}
    finally:
        conn.close()


def request(method, path, body=None, headers=None, auth=AUTH):
    """One request, with the token unless `auth` is None."""
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    h = dict(headers or {})
    if auth is not None:
        h["Authorization"] = auth
    conn.request(method, path, body=body, headers=h)
    return outcome(conn)


def exact_call(total):
    """A call whose head and body together are exactly `total` bytes."""
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    prefix = b'{"name":"talvora_echo","input":{"pad":"'
    suffix = b'"}}'
    digits = len(str(total))
    head_len = len("POST /api/talvora/call HTTP/1.1\r\nContent-Type: application/json\r\n"
                   "Authorization: " + AUTH + "\r\nContent-Length: \r\n\r\n") + digits
    body_len = total - head_len
    assert len(str(body_len)) == digits
    body = prefix + b"p" * (body_len - len(prefix) - len(suffix)) + suffix
    conn.putrequest("POST", "/api/talvora/call", skip_host=True, skip_accept_encoding=True)
    conn.putheader("Content-Type", "application/json")
    conn.putheader("Authorization", AUTH)
    conn.putheader("Content-Length", str(len(body)))
    try:
        conn.endheaders(body)
    except (ConnectionResetError, BrokenPipeError):
        return {"closed": True}
    return outcome(conn)


def half_sent_body(auth=AUTH):
    """Content-Length 100 and fewer bytes: with the token the rest is waited for (then the connection
    closes); without it the head alone is refused at once."""
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    conn.putrequest("POST", "/api/talvora/call")
    conn.putheader("Content-Type", "application/json")
    if auth:
        conn.putheader("Authorization", auth)
    conn.putheader("Content-Length", "100")
    conn.endheaders(b'{"name":"talvora_echo"')
    conn.sock.shutdown(socket.SHUT_WR)
    return outcome(conn)


def one_word_line():
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    conn.connect()
    conn.sock.sendall(b"GET\r\nHost: 127.0.0.1\r\n\r\n")
    conn.sock.shutdown(socket.SHUT_WR)
    r = http.client.HTTPResponse(conn.sock)
    try:
        r.begin()
        return {"status": r.status, "body": json.loads(r.read())}
    except (http.client.RemoteDisconnected, ConnectionResetError):
        return {"closed": True}
    finally:
        conn.close()


out = {
    "status": request("GET", "/api/talvora/status"),
    "call": request("POST", "/api/talvora/call", json.dumps({"name": "talvora_echo", "input": {"a": 1}}),
                    {"Content-Type": "application/json"}),
    "foreign_host": request("GET", "/api/talvora/status", headers={"Host": "attacker.example"}),
    "origin": request("GET", "/api/talvora/status", headers={"Origin": "http://127.0.0.1"}),
    "not_json": request("POST", "/api/talvora/call", "name=talvora_echo",
                        {"Content-Type": "application/x-www-form-urlencoded"}),
    "no_token": request("GET", "/api/talvora/status", auth=None),
    "wrong_token": request("GET", "/api/talvora/status", auth=AUTH[:-1] + ("0" if AUTH[-1] != "0" else "1")),
    "malformed_body": request("POST", "/api/talvora/call", '{"name": "talvora_echo",',
                              {"Content-Type": "application/json"}),
    "exactly_max": exact_call(MAX),
    "max_plus_one": exact_call(MAX + 1),
    "half_sent_body": half_sent_body(),
    "half_sent_body_unsigned": half_sent_body(auth=None),
    "one_word_line": one_word_line(),
}
print(json.dumps(out))
