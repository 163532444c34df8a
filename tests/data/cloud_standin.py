# A stand-in for the cloud account API over HTTPS, for tests only.
#
#   cloud_standin.py CASES LOG CERT KEY [CERT KEY ...]
#
# Listens on 127.0.0.1 once per certificate and key pair, on ports the system
# picks, prints them on one line (in argument order) and serves until it is
# killed. CASES is a JSON object mapping the first segment of a request path
# to the reply: {"status": 200, "body": "...", "headers": {"Location": ...}};
# "{port}" in a header value becomes the port of the listener that answers.
# A case may hold "if_body_contains": {"text": reply, ...}: the first reply
# whose text is in the request body answers instead (so one base can ask for
# a code and then take it). An unknown first segment gets 404. Every request is appended to LOG as one
# JSON line (method, path, headers, body) before the reply is sent.
import http.server
import json
import ssl
import sys
import threading

cases_path, log_path = sys.argv[1], sys.argv[2]
with open(cases_path, encoding="utf-8") as f:
    CASES = json.load(f)
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        with log_lock, open(log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
        case = CASES.get(self.path.split("/")[1], {"status": 404, "body": ""})
        for needle, alternative in case.get("if_body_contains", {}).items():
            if needle in entry["body"]:
                case = alternative
                break
        data = case.get("body", "").encode("utf-8")
        self.send_response(case["status"])
        port = str(self.server.server_address[1])
        for name, value in case.get("headers", {}).items():
            self.send_header(name, value.replace("{port}", port))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = answer
    do_POST = answer

    def log_message(self, *args):
        pass


servers = []
pairs = sys.argv[3:]
for i in range(0, len(pairs), 2):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pairs[i], pairs[i + 1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    servers.append(server)
print(" ".join(str(s.server_address[1]) for s in servers), flush=True)
for server in servers[1:]:
    threading.Thread(target=server.serve_forever, daemon=True).start()
servers[0].serve_forever()
