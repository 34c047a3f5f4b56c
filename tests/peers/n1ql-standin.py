#!/usr/bin/python3
# STAND-IN, NOT COUCHBASE: a small local imitation of the Couchbase query service's REST
# API (POST /query/service) for the n1ql driver's tests. No Couchbase server runs here.
# It checks basic authentication, takes the statement and positional "args" from the JSON
# (or form) body, runs the statement on an in-memory SQLite database ($1, $2 become ?
# placeholders: values are bound, never pasted) and answers in the query service's shape:
# {"requestID", "signature", "results", "status", "errors", "metrics": {"mutationCount"}}.
# Usage: n1ql-standin.py PORT USER PASSWORD
import base64, json, re, sqlite3, sys, uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
db = sqlite3.connect(":memory:", check_same_thread=False)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, code, doc):
        data = json.dumps(doc).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        if self.path.split("?")[0] != "/query/service":
            return self.answer(404, {"status": "fatal", "errors": [{"code": 1000, "msg": "not found"}]})
        expected = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        if self.headers.get("Authorization") != expected:
            return self.answer(401, {"status": "fatal",
                                     "errors": [{"code": 10000, "msg": "Authentication failure"}]})
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        if self.headers.get("Content-Type", "").startswith("application/json"):
            request = json.loads(raw)
        else:
            request = {k: v[0] for k, v in parse_qs(raw).items()}
            if "args" in request:
                request["args"] = json.loads(request["args"])
        statement = re.sub(r"\$\d+", "?", request.get("statement", ""))
        args = request.get("args", [])
        try:
            cursor = db.execute(statement, args)
            names = [d[0] for d in cursor.description] if cursor.description else []
            results = [dict(zip(names, row)) for row in cursor.fetchall()]
            mutations = cursor.rowcount if cursor.rowcount > 0 and not names else 0
            db.commit()
        except sqlite3.Error as e:
            return self.answer(200 if "syntax" not in str(e) else 400,
                               {"requestID": str(uuid.uuid4()), "status": "fatal",
                                "errors": [{"code": 3000, "msg": str(e)}]})
        metrics = {"resultCount": len(results), "elapsedTime": "1ms"}
        if mutations:
            metrics["mutationCount"] = mutations
        self.answer(200, {"requestID": str(uuid.uuid4()), "signature": {"*": "*"}, "results": results,
                          "status": "success", "metrics": metrics})


ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
