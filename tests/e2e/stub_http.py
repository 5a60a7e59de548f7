"""What the test stand-ins for outside services share: a quiet HTTP/1.1
handler that answers JSON, and a server on 127.0.0.1 on a free port in a
thread of its own, whose requests held on purpose are let go at close."""

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class JsonHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def read_body(self) -> bytes:
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def _send(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass  # the client went away: what the test may be about


class LoopbackStub:
    """Subclasses set their state, then call _serve with their handler class."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        self.release_hang = threading.Event()

    def record(self, handler: BaseHTTPRequestHandler, body: bytes):
        self.requests.append({"path": handler.path, "headers": dict(handler.headers), "body": body})

    def _serve(self, handler_class):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.release_hang.set()
        self.server.shutdown()
        self.server.server_close()
