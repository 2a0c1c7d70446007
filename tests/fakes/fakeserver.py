"""What every loopback fake shares: a quiet handler with the usual replies, the command-line
options, and the start: a threaded HTTP(S) server on a free loopback port, the port printed
as the first line, serving until standard input closes."""

import http.server
import json
import ssl
import sys
import threading


REPLIES = []  # replies given, in order, before any of the fake's own; see Handler.parse_request
REPLIES_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def parse_request(self):
        """POST /_control/replies with a JSON list of {"status", "body"} makes the next
        requests (other than control ones) get those replies as they stand, whatever they
        ask, so that a test can answer with any bytes."""
        if not super().parse_request():
            return False
        if self.path == "/_control/replies":
            replies = json.loads(self.read_body())
            with REPLIES_LOCK:
                REPLIES[:] = replies
            self.send_json(200, {})
            return False
        if self.path.startswith("/_control"):
            return True
        with REPLIES_LOCK:
            reply = REPLIES.pop(0) if REPLIES else None
        if reply is None:
            return True
        self.read_body()
        self.send_body(reply.get("status", 200), reply.get("body", ""), "application/json")
        return False

    def send_body(self, status, body, ctype=None, headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status, value):
        self.send_body(status, json.dumps(value, ensure_ascii=False), "application/json")

    def read_body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", 0)))

    def log_message(self, *args):
        pass


def options(takers, argv=None):
    """Reads "--flag value" pairs; takers maps each flag to what takes its value."""
    args = list(sys.argv[1:] if argv is None else argv)
    while args:
        opt = args.pop(0)
        if opt in takers and args:
            takers[opt](args.pop(0))


def into(table):
    """An option taker that stores "name:value" into table."""
    def take(value):
        name, _, rest = value.partition(":")
        table[name] = rest
    return take


def serve(handler, cert=None):
    """cert: (certificate file, key file) to serve HTTPS."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*cert)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
