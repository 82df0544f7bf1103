#!/usr/bin/python3
"""The peer of the real-job tests and benchmarks: an HTTP server on 127.0.0.1
that serves a directory (GET, HEAD) and takes uploads (PUT, POST; the body
is read and dropped), and logs one line per connection to LOG:
    start end in_end bytes_out bytes_in path
start is when the connection was accepted, end when the client closed it
after the response (the server half-closes first, then waits for the
client's end), in_end when the last byte of an upload arrived (start for
none), all in CLOCK_MONOTONIC seconds; the byte counts are what went
through the connection's HTTP layer, headers included.
    job_server.py DIRECTORY LOG PORTFILE   (writes its port to PORTFILE)"""
import http.server
import os
import signal
import socket
import sys
import threading
import time

directory, log_path, port_path = sys.argv[1], sys.argv[2], sys.argv[3]
log_lock = threading.Lock()
UPLOAD_CHUNK = 65536
CLOSE_WAIT_SECONDS = 60


class CountingWriter:
    def __init__(self, inner):
        self.inner, self.count = inner, 0

    def write(self, data):
        self.count += len(data)
        return self.inner.write(data)

    def flush(self):
        return self.inner.flush()

    def __getattr__(self, name):
        return getattr(self.inner, name)


class Handler(http.server.SimpleHTTPRequestHandler):
    # HTTP/1.1: keep-alive, and "100 Continue" for curl's uploads, which
    # would otherwise wait a second for it.
    protocol_version = "HTTP/1.1"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=directory, **kwargs)

    def setup(self):
        super().setup()
        self.wfile = CountingWriter(self.wfile)
        self.bytes_in = 0
        self.in_end = None
        self.server.started[self.connection.fileno()] = self.server.accepted_at.pop(
            self.connection.fileno(), time.monotonic())

    def handle_upload(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            chunk = self.rfile.read(min(left, UPLOAD_CHUNK))
            if not chunk:
                break
            left -= len(chunk)
            self.bytes_in += len(chunk)
            self.in_end = time.monotonic()
        self.send_response(201)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_PUT = handle_upload
    do_POST = handle_upload

    def finish(self):
        super().finish()
        self.server.counts[self.connection.fileno()] = (
            self.wfile.count, self.bytes_in, self.in_end, getattr(self, "path", "-"))

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    # SIGTERM ends the server once every connection has been logged.
    daemon_threads = False
    block_on_close = True
    # Jobs open up to eight connections at once; with socketserver's backlog
    # of 5 the kernel drops the surplus SYNs and those clients come back a
    # second later, which is then measured as an unfair finish.
    request_queue_size = 64

    def __init__(self, *args):
        self.accepted_at, self.started, self.counts = {}, {}, {}
        super().__init__(*args)

    def get_request(self):
        conn, addr = super().get_request()
        self.accepted_at[conn.fileno()] = time.monotonic()
        return conn, addr

    def shutdown_request(self, request):
        fd = request.fileno()
        try:
            request.shutdown(socket.SHUT_WR)
            request.settimeout(CLOSE_WAIT_SECONDS)
            while request.recv(UPLOAD_CHUNK):
                pass
        except OSError:
            pass
        end = time.monotonic()
        out, inn, in_end, path = self.counts.pop(fd, (0, 0, None, "-"))
        start = self.started.pop(fd, end)
        with log_lock, open(log_path, "a") as log:
            log.write("%.6f %.6f %.6f %d %d %s\n" % (
                start, end, in_end if in_end is not None else start, out, inn, path))
        request.close()


server = Server(("127.0.0.1", 0), Handler)
signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
with open(port_path + ".new", "w") as port_file:
    port_file.write("%d\n" % server.server_address[1])
os.rename(port_path + ".new", port_path)
server.serve_forever()
server.server_close()
