#!/usr/bin/env python3
"""STAND-IN, not the real services: a loopback HTTP server that answers like a Slack
incoming webhook and like the Messages resource of the Twilio REST API, for the
notification tests. It checks what the services document and nothing more.

Usage: notify_stand_in.py PORT_FILE LOG_FILE
Listens on 127.0.0.1 (a free port, written to PORT_FILE once it listens) and appends one
JSON line per request to LOG_FILE: method, path, headers (in order), body.

Slack (POST /services/...): the body must be JSON (Content-Type application/json) and an
object with a non-empty "text"; answers "ok" (200), "invalid_payload" or "no_text" (400).
Special hooks: /services/gone -> 404 "no_service"; /services/archived -> 410
"channel_is_archived"; /services/ok-newline -> 200 "ok\\n"; /services/slow -> "ok" after 3 s.

Twilio (POST /2010-04-01/Accounts/{AccountSid}/Messages.json): HTTP basic credentials
AccountSid:AuthToken for the one account below (the SID must also be the path's),
a form-encoded body (application/x-www-form-urlencoded) with To, From and Body; answers
201 and the message resource as JSON, or Twilio's error document (401 code 20003, 400
code 21604/21603/21602, 404 code 20404).
"""
import base64
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

TWILIO_SID = "AC0123456789abcdef0123456789abcdef"
TWILIO_TOKEN = "tw-Secret-Token-42"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="text/plain; charset=utf-8"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def twilio_error(self, status, code, message):
        self.reply(status, json.dumps({"code": code, "message": message, "more_info":
                                       f"https://www.twilio.com/docs/errors/{code}", "status": status}),
                   "application/json")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(self.server.log_file, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "headers": [[k, v] for k, v in self.headers.items()],
                                  "body": body.decode("utf-8", "replace")}) + "\n")
        if self.path.startswith("/services/"):
            self.slack(body)
        elif self.path.startswith("/2010-04-01/Accounts/"):
            self.twilio(body)
        else:
            self.reply(404, "not found")

    def slack(self, body):
        hook = self.path[len("/services/"):]
        if hook == "gone":
            return self.reply(404, "no_service")
        if hook == "archived":
            return self.reply(410, "channel_is_archived")
        if not (self.headers.get("Content-Type") or "").startswith("application/json"):
            return self.reply(400, "invalid_payload")
        try:
            payload = json.loads(body)
        except ValueError:
            return self.reply(400, "invalid_payload")
        if not isinstance(payload, dict):
            return self.reply(400, "invalid_payload")
        if not payload.get("text"):
            return self.reply(400, "no_text")
        if hook == "slow":
            time.sleep(3)
        self.reply(200, "ok\n" if hook == "ok-newline" else "ok")

    def twilio(self, body):
        parts = self.path.split("/")  # "", "2010-04-01", "Accounts", sid, "Messages.json"
        if len(parts) != 5 or parts[4] != "Messages.json":
            return self.twilio_error(404, 20404, "The requested resource was not found")
        auth = self.headers.get("Authorization") or ""
        try:
            user, _, password = base64.b64decode(auth[len("Basic "):]).decode().partition(":")
        except ValueError:
            user, password = "", ""
        if not auth.startswith("Basic ") or user != TWILIO_SID or password != TWILIO_TOKEN or parts[3] != user:
            return self.twilio_error(401, 20003, "Authenticate")
        if (self.headers.get("Content-Type") or "").split(";")[0] != "application/x-www-form-urlencoded":
            return self.twilio_error(400, 21602, "Message body is required.")
        form = {k: v[0] for k, v in parse_qs(body.decode(), keep_blank_values=True).items()}
        if not form.get("To"):
            return self.twilio_error(400, 21604, "A 'To' phone number is required.")
        if not form.get("From"):
            return self.twilio_error(400, 21603, "A 'From' phone number is required.")
        if not form.get("Body"):
            return self.twilio_error(400, 21602, "Message body is required.")
        self.reply(201, json.dumps({"sid": "SM" + "0" * 32, "account_sid": user, "to": form["To"],
                                    "from": form["From"], "body": form["Body"], "status": "queued",
                                    "api_version": "2010-04-01"}), "application/json")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.log_file = sys.argv[2]
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
