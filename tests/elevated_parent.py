#!/usr/bin/env python3
"""Stands in for the agent that starts an elevated agent, for elevated_e2e.py. It answers GET "/agent"
and takes the elevated agent's registration on POST "/spawned" as a parent agent does, then sends
"/admin" commands to the registered agent: each line on standard input is a body to post; each
answer, and each registration, is one JSON line on standard output. Run as the user the elevated
agent works for."""
import http.client
import json
import os
import secrets
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

registered = {}
lock = threading.Lock()


def say(record):
    with lock:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


class Parent(BaseHTTPRequestHandler):
    def answer(self, status, record):
        payload = json.dumps(record).encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def do_GET(self):
        if self.path != "/agent":
            return self.answer(404, {})
        self.answer(200, {"pid": os.getpid(), "port": self.server.server_address[1], "type": "debug",
                          "version": "1", "authorization": secrets.token_hex(16).upper()})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path != "/spawned":
            return self.answer(404, {})
        child = json.loads(body)
        registered.update(child)
        # Answered before it is told, so that a test that ends this parent next finds the child registered.
        self.answer(200, {"response_uri": "/spawned/1"})
        self.wfile.flush()
        say({"registered": child["pid"], "port": child["port"], "token": child["authorization"],
             "admin": child["admin"]})

    def log_message(self, *args):
        pass


def post_admin(body):
    connection = http.client.HTTPConnection("127.0.0.1", registered["port"], timeout=30)
    connection.request("POST", "/admin", body=body,
                       headers={"Authorization": registered["authorization"], "pid": str(os.getpid())})
    response = connection.getresponse()
    text = response.read().decode("utf-8", "replace")
    connection.close()
    return response.status, text


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Parent)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    say({"listening": server.server_address[1], "pid": os.getpid(), "uid": os.getuid()})
    for line in sys.stdin:
        try:
            status, text = post_admin(line.rstrip("\n"))
            say({"status": status, "body": text})
        except OSError as error:
            say({"status": 0, "body": str(error)})


if __name__ == "__main__":
    main()
