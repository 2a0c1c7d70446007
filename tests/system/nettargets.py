"""Small targets for the proxy tests, run inside the test's network namespace.
  http ADDR PORT DIR      a static web server over DIR (origin-form targets only, as
                          simple servers); /headers answers the request line and headers
                          it got
  echo ADDR PORT          TCP: sends back what it reads
  udpecho ADDR PORT [MS]  UDP: answers "echo:" + the datagram, after MS milliseconds
Prints "ready" once bound; ends when stdin closes or on SIGTERM."""

import functools
import http.server
import socket
import socketserver
import sys
import threading
import time


class WebHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/headers":
            body = (self.requestline + "\r\n" + str(self.headers)).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()


def tcp_echo(addr, port):
    class Echo(socketserver.BaseRequestHandler):
        def handle(self):
            while True:
                data = self.request.recv(65536)
                if not data:
                    return
                self.request.sendall(data)

    socketserver.ThreadingTCPServer.allow_reuse_address = True
    server = socketserver.ThreadingTCPServer((addr, port), Echo)
    server.daemon_threads = True
    return server


def udp_echo(addr, port, delay_ms):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))

    def answer(data, peer):
        time.sleep(delay_ms / 1000)
        s.sendto(b"echo:" + data, peer)

    def loop():
        while True:
            data, peer = s.recvfrom(65535)
            threading.Thread(target=answer, args=(data, peer), daemon=True).start()
    return loop


def main():
    kind, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if kind == "http":
        handler = functools.partial(WebHandler, directory=sys.argv[4])
        http.server.ThreadingHTTPServer.allow_reuse_address = True
        server = http.server.ThreadingHTTPServer((addr, port), handler)
        run = server.serve_forever
    elif kind == "echo":
        run = tcp_echo(addr, port).serve_forever
    else:
        run = udp_echo(addr, port, int(sys.argv[4]) if len(sys.argv) > 4 else 0)
    threading.Thread(target=run, daemon=True).start()
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
