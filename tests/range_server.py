#!/usr/bin/env python3
"""A content server for the streaming tests: serves the files below a folder with HTTP range
requests and injects faults on demand.

    range_server.py --root FOLDER

Binds 127.0.0.1 on a free port and prints "PORT <n>" on its first line of output. Every request is
recorded as "<path> <Range header or ->". Control requests (GET, answered 200 with a text body):

    /_control/fault?path=/a/b.0&kind=500&count=1   the next <count> GETs of the path fail (count -1:
                                                   every one; path "*": every path without a fault of
                                                   its own); kinds: 500, short (a body one byte
                                                   shorter than the range, announced as such),
                                                   corrupt (one byte of the body changed), close
                                                   (the connection closes half way through the body),
                                                   full (200 with the whole file, the Range ignored),
                                                   slow (the answer waits &delay=<ms>, 2000 at start),
                                                   retry (503 with "Retry-After: <arg>"), redirect
                                                   (302 to "Location: <arg>"), badrange (206 whose
                                                   Content-Range ends before it starts); &arg=...
    /_control/requests                             the recorded requests, one a line
    /_control/timed-requests                       the same, each after its arrival time on the
                                                   monotonic clock, in nanoseconds, and a space
    /_control/clear                                forgets the recorded requests and every fault
"""

import argparse
import os
import re
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from scripted_server import serve_on_free_port

RANGE = re.compile(r"^bytes=(\d+)-(\d+)$")


class State:
    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.lock = threading.Lock()
        self.requests = []
        self.arrivals = []
        self.faults = {}  # path -> [kind, count]

    def take_fault(self, path):
        with self.lock:
            fault = self.faults.get(path)
            if fault is None:
                fault = self.faults.get("*")
            if fault is None or fault[1] == 0:
                return None, 0, ""
            if fault[1] > 0:
                fault[1] -= 1
            return fault[0], fault[2], fault[3]


class Handler(BaseHTTPRequestHandler):
    state = None

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def control(self, parsed):
        query = urllib.parse.parse_qs(parsed.query)
        state = self.state
        if parsed.path == "/_control/fault":
            with state.lock:
                state.faults[query["path"][0]] = [query["kind"][0], int(query.get("count", ["1"])[0]),
                                                  int(query.get("delay", ["2000"])[0]),
                                                  query.get("arg", [""])[0]]
            self.reply(200, b"ok")
        elif parsed.path == "/_control/requests":
            with state.lock:
                text = "".join(line + "\n" for line in state.requests)
            self.reply(200, text.encode())
        elif parsed.path == "/_control/timed-requests":
            with state.lock:
                text = "".join("%d %s\n" % pair for pair in zip(state.arrivals, state.requests))
            self.reply(200, text.encode())
        elif parsed.path == "/_control/clear":
            with state.lock:
                state.requests.clear()
                state.arrivals.clear()
                state.faults.clear()
            self.reply(200, b"ok")
        else:
            self.reply(404, b"")

    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        if parsed.path.startswith("/_control/"):
            self.control(parsed)
            return
        state = self.state
        range_text = self.headers.get("Range")
        with state.lock:
            state.requests.append("%s %s" % (parsed.path, range_text or "-"))
            state.arrivals.append(time.monotonic_ns())
        local = os.path.realpath(os.path.join(state.root, urllib.parse.unquote(parsed.path).lstrip("/")))
        if not local.startswith(state.root + os.sep) or not os.path.isfile(local):
            self.reply(404, b"")
            return
        with open(local, "rb") as handle:
            data = handle.read()
        fault, delay, arg = state.take_fault(parsed.path)
        if fault == "retry":
            self.reply(503, b"busy", [("Retry-After", arg)])
            return
        if fault == "redirect":
            self.reply(302, b"", [("Location", arg)])
            return
        if fault == "slow":
            time.sleep(delay / 1000.0)
        if fault == "500":
            self.reply(500, b"injected")
            return
        match = RANGE.match(range_text) if range_text and fault != "full" else None
        if match is None:
            self.reply(200, data)
            return
        first, last = int(match.group(1)), int(match.group(2))
        if first >= len(data) or last < first:
            self.reply(416, b"", [("Content-Range", "bytes */%d" % len(data))])
            return
        last = min(last, len(data) - 1)
        body = data[first:last + 1]
        headers = [("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))]
        if fault == "badrange":
            headers = [("Content-Range", "bytes 5-1/%d" % len(data))]
        if fault == "short":
            body = body[:-1]
        elif fault == "corrupt":
            middle = len(body) // 2
            body = body[:middle] + bytes([body[middle] ^ 0xFF]) + body[middle + 1:]
        elif fault == "close":
            self.send_response(206)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.reply(206, body, headers)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    Handler.state = State(args.root)
    serve_on_free_port(Handler)


if __name__ == "__main__":
    main()
