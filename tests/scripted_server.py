"""What the scripted HTTP servers of the tests share: serving on a free loopback port that the
starting test reads from the first line of standard output."""

import sys
from http.server import ThreadingHTTPServer


def serve_on_free_port(handler):
    """Binds 127.0.0.1 on a free port, prints "PORT <n>" and serves until the process is stopped."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()
