#!/usr/bin/env python3
"""A BitTorrent peer that has every piece and never sends one, for the snub tests.

    stalling_peer.py --pieces N [--from K]

Binds 127.0.0.1 on a free port and prints "PORT <n>". Each connection gets the handshake back (the
same info-hash), a full bitfield (or one of the pieces from K on) and an unchoke; everything it
sends after is read and dropped.
"""

import argparse
import os
import socket
import sys
import threading


def serve(connection, pieces, first):
    with connection:
        handshake = b""
        while len(handshake) < 68:
            chunk = connection.recv(68 - len(handshake))
            if not chunk:
                return
            handshake += chunk
        info_hash = handshake[28:48]
        connection.sendall(b"\x13BitTorrent protocol" + bytes(8) + info_hash + b"-ST0001-" + os.urandom(12))
        bits = bytearray((pieces + 7) // 8)
        for piece in range(first, pieces):
            bits[piece // 8] |= 0x80 >> (piece % 8)
        connection.sendall((1 + len(bits)).to_bytes(4, "big") + b"\x05" + bytes(bits))
        connection.sendall((1).to_bytes(4, "big") + b"\x01")
        while connection.recv(65536):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pieces", type=int, required=True)
    parser.add_argument("--from", dest="first", type=int, default=0)
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    sys.stdout.write("PORT %d\n" % server.getsockname()[1])
    sys.stdout.flush()
    while True:
        connection, _ = server.accept()
        threading.Thread(target=serve, args=(connection, args.pieces, args.first), daemon=True).start()


if __name__ == "__main__":
    main()
