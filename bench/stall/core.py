#!/usr/bin/env python3
# A stand-in core for bench/stall/run.sh that, unlike tests' fake_core, keeps
# the body of every credit: one JSON line per POST /api/tariffing/payments in
# the file given (with the time it came), so that credits can be matched with
# orders by amount afterwards.
#
#   core.py --port N --payment-systems FILE --credits OUT
#
# Answers GET /api/settings/payment_systems with FILE, 200 "{}" to every
# POST, PUT and DELETE under /api/, 404 to the rest. Runs until killed.
import argparse
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--payment-systems", required=True)
    ap.add_argument("--credits", required=True)
    args = ap.parse_args()
    out = open(args.credits, "a", buffering=1)
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, body=b""):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def read_body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n else b""

        def do_GET(self):
            if self.path.split("?")[0] == "/api/settings/payment_systems":
                with open(args.payment_systems, "rb") as f:
                    self.reply(200, f.read())
            else:
                self.reply(404)

        def do_POST(self):
            body = self.read_body()
            if not self.path.startswith("/api/"):
                self.reply(404)
                return
            if self.path.split("?")[0] == "/api/tariffing/payments":
                try:
                    rec = json.loads(body)
                except ValueError:
                    rec = {"raw": body.decode("utf-8", "replace")}
                rec["_t"] = time.time()
                with lock:
                    out.write(json.dumps(rec) + "\n")
            self.reply(200, b"{}")

        do_PUT = do_POST
        do_DELETE = do_POST

    ThreadingHTTPServer.daemon_threads = True
    srv = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    srv.serve_forever()


if __name__ == "__main__":
    main()
