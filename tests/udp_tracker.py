#!/usr/bin/env python3
"""A scripted UDP tracker (BEP 15) for the fault cases of the UDP announce tests.

    udp_tracker.py [--drop-connects N] [--drop-announces N] [--silent-after N] [--refuse TEXT]
                   [--peer IP:PORT ...]

Binds 127.0.0.1 on a free port for UDP and the same port for TCP, and prints "PORT <n>". It ignores
the first N connect requests and the first N announces (the client must send them again), answers a
connect with a new connection id, and an announce carrying one of its ids with the peers given (or
with the error TEXT); an announce with an unknown id gets the error "Connection ID mismatch.". After
--silent-after announces were answered, it answers nothing more.
GET /_requests over TCP answers what came, one line each: "connect" or
"announce <id> <event> <port> <num_want> <url data>".
"""

import argparse
import os
import socket
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PROTOCOL_ID = 0x41727101980
lines = []
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with lock:
            body = "".join(line + "\n" for line in lines).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def url_data(options):
    text = b""
    at = 0
    while at < len(options):
        kind = options[at]
        if kind == 0:
            break
        if kind == 1:
            at += 1
            continue
        if at + 1 >= len(options):
            break
        length = options[at + 1]
        if kind == 2:
            text += options[at + 2:at + 2 + length]
        at += 2 + length
    return text.decode("latin-1") or "-"


def serve_udp(udp, args):
    ids = set()
    connects = 0
    announces = 0
    answered = 0
    peers = b""
    for peer in args.peer:
        address, port = peer.rsplit(":", 1)
        peers += socket.inet_aton(address) + struct.pack(">H", int(port))
    while True:
        data, sender = udp.recvfrom(2048)
        if len(data) >= 16 and struct.unpack(">QI", data[:12]) == (PROTOCOL_ID, 0):
            transaction = data[12:16]
            with lock:
                lines.append("connect")
            connects += 1
            if connects <= args.drop_connects or answered >= args.silent_after:
                continue
            connection = os.urandom(8)
            ids.add(connection)
            udp.sendto(struct.pack(">I", 0) + transaction + connection, sender)
        elif len(data) >= 98 and struct.unpack(">I", data[8:12])[0] == 1:
            connection = data[:8]
            transaction = data[12:16]
            event, = struct.unpack(">I", data[80:84])
            num_want, port = struct.unpack(">iH", data[92:98])
            with lock:
                lines.append("announce %s %d %d %d %s" % (connection.hex(), event, port, num_want, url_data(data[98:])))
            announces += 1
            if announces <= args.drop_announces or answered >= args.silent_after:
                continue
            answered += 1
            if connection not in ids:
                udp.sendto(struct.pack(">I", 3) + transaction + b"Connection ID mismatch.\0", sender)
            elif args.refuse:
                udp.sendto(struct.pack(">I", 3) + transaction + args.refuse.encode(), sender)
            else:
                udp.sendto(struct.pack(">I", 1) + transaction + struct.pack(">III", 1800, 0, len(args.peer)) + peers,
                           sender)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--drop-connects", type=int, default=0)
    parser.add_argument("--drop-announces", type=int, default=0)
    parser.add_argument("--silent-after", type=int, default=1 << 30)
    parser.add_argument("--refuse", default="")
    parser.add_argument("--peer", action="append", default=[])
    args = parser.parse_args()
    for _ in range(50):
        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            udp.bind(("127.0.0.1", server.server_address[1]))
            break
        except OSError:
            udp.close()
            server.server_close()
    else:
        sys.exit("no port free for both TCP and UDP")
    server.daemon_threads = True
    threading.Thread(target=serve_udp, args=(udp, args), daemon=True).start()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
