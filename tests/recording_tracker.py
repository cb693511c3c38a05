#!/usr/bin/env python3
"""A recording tracker for the announce tests.

    recording_tracker.py --reply FILE

Binds 127.0.0.1 on a free port and prints "PORT <n>". Every GET is answered 200 with the bytes of
FILE (a bencoded reply); GET /_requests answers the request targets received so far, one a line.
"""

import argparse
import threading
from http.server import BaseHTTPRequestHandler

from scripted_server import serve_on_free_port


class Handler(BaseHTTPRequestHandler):
    reply_bytes = b""
    targets = []
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/_requests":
            with Handler.lock:
                body = "".join(t + "\n" for t in Handler.targets).encode()
        else:
            with Handler.lock:
                Handler.targets.append(self.path)
            body = Handler.reply_bytes
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reply", required=True)
    args = parser.parse_args()
    with open(args.reply, "rb") as handle:
        Handler.reply_bytes = handle.read()
    serve_on_free_port(Handler)


if __name__ == "__main__":
    main()
