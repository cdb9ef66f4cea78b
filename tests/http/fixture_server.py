#!/usr/bin/env python3
"""HTTP/1.1 fixture server for the HTTP client's loopback tests.

Serves scripted replies by request path on 127.0.0.1, on a port the system
picks, which it writes to the file named by the first argument once it
listens. Connections stay open between requests unless a reply closes them.
The server ends by itself after MAX_LIFETIME seconds, so a test that fails
to stop it leaves nothing running for long.

Paths (the query is ignored):
  /length      a Content-Length body
  /chunked     a chunked body with chunk extensions and a trailer
  /close       a body that ends where the server closes (no length)
  /big         300000 bytes in chunks of 4099 bytes
  /count       "connection C request R": which connection served the request
  /echo        the request's body, with a Content-Length
  /request     the request head exactly as received
  /silent      no reply at all; the connection stays open
  /close-soon  "connection C request R", then the connection is closed
               100 ms later whatever came meanwhile: a keep-alive time-out
               that strikes just as the client's next request goes out
  /status-404, /negative-length, /bad-chunk-size, /truncated,
  /chunk-overrun, /garbage-status
               malformed or failed replies
"""
import socket
import sys
import threading
import os
import time

MAX_LIFETIME = 300
MAX_HEAD = 65536


def pattern(size):
    """Bytes 0..255 over and over: every byte value, in a known order."""
    return (bytes(range(256)) * (size // 256 + 1))[:size]


def sized(body, extra=b""):
    return b"HTTP/1.1 200 OK\r\n" + extra + b"Content-Length: %d\r\n\r\n" % len(body) + body


def chunked(body, chunk, extension=b"", trailer=b""):
    out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    for at in range(0, len(body), chunk):
        part = body[at:at + chunk]
        out += b"%x%s\r\n" % (len(part), extension) + part + b"\r\n"
    return out + b"0\r\n" + trailer + b"\r\n"


# Replies that do not depend on the request: bytes, and whether the
# connection ends after them.
FIXED = {
    "/length": (sized(b"hello world"), False),
    "/chunked": (chunked(b"The quick brown fox jumps over the lazy dog", 10, b";ext=1", b"X-Trailer: yes\r\n"), False),
    "/close": (b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + pattern(5000), True),
    "/big": (chunked(pattern(300000), 4099), False),
    "/status-404": (b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", False),
    "/negative-length": (b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", True),
    "/bad-chunk-size": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", True),
    "/truncated": (b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", True),
    "/chunk-overrun": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n", True),
    "/garbage-status": (b"FOO BAR\r\n\r\n", True),
}
NOT_FOUND = (b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", False)


def reply_for(path, head, body, connection, request):
    """The reply bytes (None: no reply), and whether the connection ends after them."""
    if path == "/count":
        return sized(b"connection %d request %d" % (connection, request)), False
    if path == "/echo":
        return sized(body), False
    if path == "/request":
        return sized(head), False
    if path == "/silent":
        return None, False
    if path == "/close-soon":
        return sized(b"connection %d request %d" % (connection, request)), True
    return FIXED.get(path, NOT_FOUND)


def read_request(conn, pending):
    """One request (head, body) from the connection, or None at its end."""
    while b"\r\n\r\n" not in pending[0]:
        if len(pending[0]) > MAX_HEAD:
            return None
        data = conn.recv(65536)
        if not data:
            return None
        pending[0] += data
    end = pending[0].index(b"\r\n\r\n") + 4
    head, pending[0] = pending[0][:end], pending[0][end:]
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(pending[0]) < length:
        data = conn.recv(65536)
        if not data:
            return None
        pending[0] += data
    body, pending[0] = pending[0][:length], pending[0][length:]
    return head, body


def serve(conn, number):
    pending = [b""]
    request = 0
    try:
        while True:
            got = read_request(conn, pending)
            if got is None:
                return
            head, body = got
            request += 1
            target = head.split(b" ")[1].decode("latin-1") if head.count(b" ") >= 2 else "/"
            path = target.split("?")[0]
            reply, closes = reply_for(path, head, body, number, request)
            if reply is None:
                # Silent: wait for the client to give up.
                while conn.recv(65536):
                    pass
                return
            conn.sendall(reply)
            if path == "/close-soon":
                time.sleep(0.1)
            if closes:
                return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    threading.Timer(MAX_LIFETIME, lambda: os._exit(0)).start()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(sys.argv[1] + ".tmp", "w") as out:
        out.write(str(listener.getsockname()[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    number = 0
    while True:
        conn, _ = listener.accept()
        number += 1
        threading.Thread(target=serve, args=(conn, number), daemon=True).start()


if __name__ == "__main__":
    main()
