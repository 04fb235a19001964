#!/usr/bin/python3
"""The alert targets of the alert test, on loopback: an HTTPS webhook receiver (the standard
library's http.server behind TLS), an SMTP server that insists on STARTTLS and a login
(Debian's python3-aiosmtpd), and a listener that takes connections and never answers.
Every POST body goes to DIR/hook-N.json, every mail to DIR/mail-N.eml.
Usage: receivers.py DIR CERT KEY HTTPS_PORT SMTP_PORT HANG_PORT USER PASSWORD"""
import http.server
import socket
import ssl
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

folder, cert, key, https_port, smtp_port, hang_port, user, password = sys.argv[1:9]
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
count = {"hook": 0, "mail": 0}
lock = threading.Lock()


def keep(kind, suffix, data):
    with lock:
        count[kind] += 1
        with open(f"{folder}/{kind}-{count[kind]}.{suffix}", "wb") as f:
            f.write(data)


class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        keep("hook", "json", body)
        answer = b'{"errcode":0,"errmsg":"ok"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        # As the robots answer: an answer that ends with the connection, without TLS's own
        # closing message, is a failure to Windows' TLS.
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


class Mailbox:
    async def handle_DATA(self, server, session, envelope):
        keep("mail", "eml", envelope.original_content)
        return "250 OK"


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == user.encode() and \
        auth_data.password == password.encode()
    return AuthResult(success=ok)


httpd = http.server.ThreadingHTTPServer(("127.0.0.1", int(https_port)), Hook)
httpd.socket = tls.wrap_socket(httpd.socket, server_side=True)
threading.Thread(target=httpd.serve_forever, daemon=True).start()

smtp = Controller(Mailbox(), hostname="127.0.0.1", port=int(smtp_port), tls_context=tls,
                  require_starttls=True, auth_require_tls=True, authenticator=authenticate)
smtp.start()

# Takes connections and keeps them open without a byte in answer.
hang = socket.socket()
hang.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
hang.bind(("127.0.0.1", int(hang_port)))
hang.listen(64)
held = []
threading.Thread(target=lambda: [held.append(hang.accept()) for _ in iter(int, 1)],
                 daemon=True).start()
print("ready", flush=True)
while True:
    time.sleep(3600)
