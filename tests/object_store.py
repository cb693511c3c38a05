#!/usr/bin/env python3
"""A fake object store for the statistics upload tests: takes S3-style signed PUTs.

    object_store.py --key-id ID --secret SECRET

Binds 127.0.0.1 on a free port and prints "PORT <n>". A PUT whose Content-MD5 matches its body and
whose "Authorization: AWS <id>:<signature>" is the HMAC-SHA1 under SECRET of
"PUT\\n<Content-MD5>\\n<Content-Type>\\n<Date>\\n/<bucket><path>" (the bucket is the Host header up to
its first '.') is answered 200, any other 403. GET /_last answers the last PUT as
"<status> <Content-Length header> <body length> <path>", and GET /_body its body as it came.
"""

import argparse
import base64
import hashlib
import hmac
import threading
from http.server import BaseHTTPRequestHandler

from scripted_server import serve_on_free_port


class Handler(BaseHTTPRequestHandler):
    key_id = ""
    secret = b""
    last = "none"
    last_body = b""
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def answer(self, status, text):
        body = text if isinstance(text, bytes) else text.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with Handler.lock:
            self.answer(200, Handler.last_body if self.path == "/_body" else Handler.last)

    def do_PUT(self):
        length_header = self.headers.get("Content-Length", "")
        body = self.rfile.read(int(length_header or "0"))
        md5 = base64.b64encode(hashlib.md5(body).digest()).decode()
        bucket = self.headers.get("Host", "").split(".", 1)[0]
        to_sign = "PUT\n%s\n%s\n%s\n/%s%s" % (self.headers.get("Content-MD5", ""), self.headers.get("Content-Type", ""),
                                           self.headers.get("Date", ""), bucket, self.path)
        expected = "AWS %s:%s" % (Handler.key_id, base64.b64encode(
            hmac.new(Handler.secret, to_sign.encode(), hashlib.sha1).digest()).decode())
        good = self.headers.get("Content-MD5") == md5 and self.headers.get("Authorization") == expected
        status = 200 if good else 403
        with Handler.lock:
            Handler.last = "%d %s %d %s" % (status, length_header, len(body), self.path)
            Handler.last_body = body
        self.answer(status, "" if good else "SignatureDoesNotMatch")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key-id", required=True)
    parser.add_argument("--secret", required=True)
    args = parser.parse_args()
    Handler.key_id = args.key_id
    Handler.secret = args.secret.encode()
    serve_on_free_port(Handler)


if __name__ == "__main__":
    main()
