"""The start every loopback fake shares: a threaded HTTP server on a free loopback port,
the port printed as the first line, serving until standard input closes."""

import http.server
import sys
import threading


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
