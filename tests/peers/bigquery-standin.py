#!/usr/bin/env python3
"""A LOCAL STAND-IN for Google BigQuery's REST API (v2), for tests only. It is not Google's
service and not an emulator published by anyone: SQLite (the sqlite3 module of Python's
standard library) executes the statements, so only SQL that BigQuery and SQLite share
works here. It plays the parts of the API that the SQL client's bigquery driver uses, and
checks what the service checks of them:

  OAuth 2.0 token endpoint (POST /token), grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer:
    the assertion must be an RS256 JWT that verifies with the test key pair's public key
    (made by bigquery-standin.sh at every start; the verification is gcs-standin.py's),
    aud = this endpoint, iat/exp current, and a BigQuery scope (bigquery or cloud-platform).
  Every API request needs "Authorization: Bearer <token>" with a token issued here (401
    otherwise, in the API's error shape).
  jobs.query (POST /bigquery/v2/projects/<project>/queries): standard SQL only; positional
    query parameters (parameterMode POSITIONAL, "?" in the text) typed by parameterType
    (INT64, FLOAT64, NUMERIC, BOOL, STRING, BYTES as base64, TIMESTAMP, DATE, DATETIME; a
    null value is NULL); defaultDataset (project and dataset must exist; without one the
    statement runs against an empty database); location (must be the dataset's); dryRun;
    maxResults; formatOptions.useInt64Timestamp (the rows of a job keep the form its
    jobs.query asked for). SELECT/WITH give a schema and rows, DML
    numDmlAffectedRows (UPDATE and DELETE need a WHERE clause, as on the service), DDL
    neither. CREATE TABLE column types (INT64, FLOAT64, NUMERIC, BOOL, STRING, BYTES,
    TIMESTAMP, DATETIME, DATE, ...) are kept and give the schema's types (written in the
    API's legacy names INTEGER, FLOAT, BOOLEAN, ...); expressions give INT64, FLOAT64,
    STRING or BYTES.
  jobs.getQueryResults (GET /bigquery/v2/projects/<project>/queries/<jobId>): pages of at
    most --page-size rows (whatever maxResults asks, so that paging is always exercised)
    with pageToken.
  Faults for the client's tests, by a marker in the statement: "standin:slow" answers
    jobs.query with jobComplete false, so that the client has to wait for the job;
    "standin:repeat-page-token" gives every page the same next page token;
    "standin:malformed" writes jobComplete as text.
  Errors as the API writes them: {"error": {"code", "message", "errors": [...], "status"}}.
  GET /_standin/stats: counters (tokens, queries, pages, polls, parameters, refused).

Every answer carries "X-Standin: BigQuery stand-in (SQLite), not Google's service".
Usage: bigquery-standin.py --port P --public-key pub.pem [--project ombrix-test]
       [--dataset mftdata] [--location EU] [--page-size 3]
"""
import argparse
import base64
import binascii
import datetime
import importlib.util
import itertools
import json
import os
import re
import secrets
import sqlite3
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The JWT verification of the GCS stand-in, shared rather than copied (without writing its
# bytecode into the source tree).
sys.dont_write_bytecode = True
_spec = importlib.util.spec_from_file_location(
    "gcs_standin", os.path.join(os.path.dirname(os.path.abspath(__file__)), "gcs-standin.py"))
GCS = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(GCS)

SCOPES = {"https://www.googleapis.com/auth/bigquery", "https://www.googleapis.com/auth/cloud-platform"}
LOCK = threading.Lock()
TOKENS = {}  # token -> expiry
JOBS = {}  # job id -> {"schema", "rows", "location", "complete_after"}
STATS = {"tokens": 0, "queries": 0, "pages": 0, "polls": 0, "parameters": 0, "refused": 0}
JOB_NUMBERS = itertools.count(1)
ARGS = None
DATABASES = {}  # dataset (or "" for none) -> sqlite3 connection

# BigQuery column types -> (the schema's name, SQLite affinity).
TYPES = {
    "INT64": ("INTEGER", "INTEGER"), "INTEGER": ("INTEGER", "INTEGER"), "INT": ("INTEGER", "INTEGER"),
    "SMALLINT": ("INTEGER", "INTEGER"), "BIGINT": ("INTEGER", "INTEGER"), "TINYINT": ("INTEGER", "INTEGER"),
    "BYTEINT": ("INTEGER", "INTEGER"), "FLOAT64": ("FLOAT", "REAL"), "FLOAT": ("FLOAT", "REAL"),
    "NUMERIC": ("NUMERIC", "REAL"), "DECIMAL": ("NUMERIC", "REAL"), "BIGNUMERIC": ("BIGNUMERIC", "TEXT"),
    "BIGDECIMAL": ("BIGNUMERIC", "TEXT"), "BOOL": ("BOOLEAN", "INTEGER"), "BOOLEAN": ("BOOLEAN", "INTEGER"),
    "STRING": ("STRING", "TEXT"), "BYTES": ("BYTES", "BLOB"), "TIMESTAMP": ("TIMESTAMP", "TEXT"),
    "DATETIME": ("DATETIME", "TEXT"), "DATE": ("DATE", "TEXT"), "TIME": ("TIME", "TEXT"),
    "JSON": ("JSON", "TEXT"),
}
TYPE_WORDS = re.compile(r"\b(" + "|".join(sorted(TYPES, key=len, reverse=True)) + r")\b", re.I)


class Typed:
    """A value of a declared column, with the column's BigQuery type."""

    def __init__(self, type_, value):
        self.type, self.value = type_, value


def converter(type_):
    def convert(raw):
        try:
            if type_ == "INTEGER":
                return Typed(type_, int(raw))
            if type_ in ("FLOAT", "NUMERIC"):
                return Typed(type_, float(raw))
            if type_ == "BOOLEAN":
                return Typed(type_, raw not in (b"0", b""))
            if type_ == "BYTES":
                return Typed(type_, bytes(raw))
            return Typed(type_, raw.decode())
        except ValueError:
            return Typed("STRING", raw.decode(errors="replace"))
    return convert


for _name in set(t[0] for t in TYPES.values()):
    sqlite3.register_converter("BQ_" + _name, converter(_name))


class Failure(Exception):
    STATUS = {400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED", 403: "PERMISSION_DENIED", 404: "NOT_FOUND"}

    def __init__(self, code, reason, message):
        super().__init__(message)
        self.code, self.reason, self.message = code, reason, message


def parse_timestamp(text):
    """Microseconds since the epoch of a TIMESTAMP's text; no zone means UTC."""
    t = text.strip().replace(" UTC", "+00:00")
    if t.endswith("+00"):
        t += ":00"
    try:
        d = datetime.datetime.fromisoformat(t)
    except ValueError:
        raise Failure(400, "invalidQuery", "Invalid TIMESTAMP value: %s" % text)
    if d.tzinfo is None:
        d = d.replace(tzinfo=datetime.timezone.utc)
    delta = d - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    return (delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds


def timestamp_text(micros):
    d = datetime.datetime(1970, 1, 1) + datetime.timedelta(microseconds=micros)
    return d.strftime("%Y-%m-%d %H:%M:%S.%f") + "+00:00"


def bind(parameter):
    """The SQLite value of one positional query parameter."""
    if not isinstance(parameter, dict) or "name" in parameter and parameter["name"]:
        raise Failure(400, "invalid", "Positional query parameters cannot have names")
    type_ = (parameter.get("parameterType") or {}).get("type")
    if not type_:
        raise Failure(400, "invalid", "Query parameter is missing its parameterType")
    value = (parameter.get("parameterValue") or {}).get("value")
    STATS["parameters"] += 1
    if value is None:
        return None
    if not isinstance(value, str):
        raise Failure(400, "invalid", "Query parameter values are strings")
    try:
        if type_ in ("INT64", "INTEGER"):
            return int(value)
        if type_ in ("FLOAT64", "FLOAT", "NUMERIC", "BIGNUMERIC"):
            return float(value)
        if type_ in ("BOOL", "BOOLEAN"):
            if value not in ("true", "false"):
                raise ValueError
            return 1 if value == "true" else 0
        if type_ == "BYTES":
            return base64.b64decode(value, validate=True)
        if type_ == "TIMESTAMP":
            return timestamp_text(parse_timestamp(value))
        if type_ in ("STRING", "DATE", "DATETIME", "TIME", "JSON"):
            return value
    except (ValueError, binascii.Error):
        raise Failure(400, "invalidQuery", "Invalid value for query parameter of type %s" % type_)
    raise Failure(400, "invalidQuery", "Unsupported query parameter type: %s" % type_)


def cell(type_, value, int64_timestamps):
    if value is None:
        return None
    if type_ in ("INTEGER", "INT64"):
        return str(int(value))
    if type_ in ("FLOAT", "FLOAT64", "NUMERIC"):
        f = float(value)
        return "NaN" if f != f else "Infinity" if f == float("inf") else "-Infinity" if f == -float("inf") else repr(f)
    if type_ == "BOOLEAN":
        return "true" if value else "false"
    if type_ == "BYTES":
        return base64.b64encode(value).decode()
    if type_ == "TIMESTAMP":
        micros = parse_timestamp(value)
        return str(micros) if int64_timestamps else "%.6fE0" % (micros / 1e6)
    if type_ == "DATETIME":
        return datetime.datetime.fromisoformat(value.replace(" ", "T")).isoformat(timespec="microseconds")
    return str(value)


def plain_type(value):
    if isinstance(value, bool) or isinstance(value, int):
        return "INT64"
    if isinstance(value, float):
        return "FLOAT64"
    if isinstance(value, bytes):
        return "BYTES"
    return "STRING"


def first_keyword(statement):
    text = re.sub(r"(--[^\n]*|/\*.*?\*/)", " ", statement, flags=re.S).strip()
    m = re.match(r"[A-Za-z]+", text)
    return (m.group(0).upper() if m else ""), text


def database(dataset):
    if dataset not in DATABASES:
        db = sqlite3.connect(":memory:", detect_types=sqlite3.PARSE_DECLTYPES, check_same_thread=False,
                             isolation_level=None)
        DATABASES[dataset] = db
    return DATABASES[dataset]


def run(statement, parameters, dataset, dry_run, int64_timestamps):
    """Executes one statement; returns (schema fields, rows of cells, rows affected or None)."""
    keyword, text = first_keyword(statement)
    values = [bind(p) for p in parameters]
    if keyword in ("UPDATE", "DELETE") and not re.search(r"\bWHERE\b", text, re.I):
        raise Failure(400, "invalidQuery", "%s must have a WHERE clause at [1:1]" % keyword)
    db = database(dataset)
    sql = statement
    if keyword == "CREATE":
        m = re.match(r"CREATE\s+(OR\s+REPLACE\s+)?TABLE\s+(IF\s+NOT\s+EXISTS\s+)?([A-Za-z_][\w.]*)", text, re.I)
        if m:
            def declared(match):
                name, affinity = TYPES[match.group(1).upper()]
                return "BQ_%s %s" % (name, affinity)
            body = TYPE_WORDS.sub(declared, text[m.end():])
            sql = "CREATE TABLE %s%s%s" % (m.group(2) or "", m.group(3), body)
            if m.group(1) and not dry_run:
                db.execute("DROP TABLE IF EXISTS %s" % m.group(3))
    try:
        if dry_run:
            db.execute("EXPLAIN " + sql, values)
            return [], [], None
        cursor = db.execute(sql, values)
        if keyword not in ("SELECT", "WITH"):
            return None, [], (cursor.rowcount if keyword in ("INSERT", "UPDATE", "DELETE", "MERGE") else None)
        rows = cursor.fetchall()
    except sqlite3.Error as e:
        message = str(e)
        m = re.match(r"no such table: (.*)", message)
        if m:
            raise Failure(404, "notFound", "Not found: Table %s:%s.%s was not found in location %s"
                          % (ARGS.project, dataset or "(no dataset)", m.group(1), ARGS.location))
        if "syntax error" in message or "incomplete input" in message:
            raise Failure(400, "invalidQuery", "Syntax error: %s at [1:1]" % message)
        raise Failure(400, "invalidQuery", message)
    names = [d[0] for d in cursor.description]
    types = []
    for i in range(len(names)):
        found = next((r[i] for r in rows if r[i] is not None), None)
        types.append(found.type if isinstance(found, Typed) else plain_type(found))
    fields = [{"name": n, "type": t, "mode": "NULLABLE"} for n, t in zip(names, types)]
    out = []
    for r in rows:
        out.append({"f": [{"v": cell(t, v.value if isinstance(v, Typed) else v, int64_timestamps)}
                          for t, v in zip(types, r)]})
    return fields, out, None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "bigquery-standin"

    def log_message(self, fmt, *args):
        if ARGS.verbose:
            sys.stderr.write("bigquery stand-in: %s\n" % (fmt % args))

    def send_json(self, code, doc):
        body = json.dumps(doc).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        self.send_header("X-Standin", "BigQuery stand-in (SQLite), not Google's service")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def authorize(self):
        auth = self.headers.get("Authorization", "")
        with LOCK:
            expiry = TOKENS.get(auth[7:]) if auth.startswith("Bearer ") else None
        if expiry is None or expiry <= time.time():
            STATS["refused"] += 1
            raise Failure(401, "unauthorized", "Request had invalid authentication credentials. "
                          "Expected OAuth 2 access token, login cookie or other valid authentication credential.")

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        try:
            data = self.body()
            if url.path == "/token" and self.command == "POST":
                return self.token(data)
            if url.path == "/_standin/stats":
                return self.send_json(200, STATS)
            self.authorize()
            m = re.fullmatch(r"/bigquery/v2/projects/([^/]+)/queries", url.path)
            if m and self.command == "POST":
                return self.query(urllib.parse.unquote(m.group(1)), data)
            m = re.fullmatch(r"/bigquery/v2/projects/([^/]+)/queries/([^/]+)", url.path)
            if m and self.command == "GET":
                return self.results(urllib.parse.unquote(m.group(1)), urllib.parse.unquote(m.group(2)), query)
            raise Failure(404, "notFound", "Not found: URL %s" % url.path)
        except Failure as f:
            self.send_json(f.code, {"error": {"code": f.code, "message": f.message, "errors": [
                {"message": f.message, "domain": "global", "reason": f.reason}],
                "status": Failure.STATUS.get(f.code, "UNKNOWN")}})

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def token(self, data):
        form = dict(urllib.parse.parse_qsl(data.decode()))

        def refuse(reason, description):
            self.send_json(400, {"error": reason, "error_description": description})

        if form.get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer":
            return refuse("unsupported_grant_type", "Invalid grant_type: %s" % form.get("grant_type", ""))
        parts = form.get("assertion", "").split(".")
        if len(parts) != 3:
            return refuse("invalid_grant", "Invalid JWT: not three segments")
        try:
            header = json.loads(GCS.b64url_decode(parts[0]))
            claims = json.loads(GCS.b64url_decode(parts[1]))
            signature = GCS.b64url_decode(parts[2])
        except Exception:
            return refuse("invalid_grant", "Invalid JWT: undecodable")
        if header.get("alg") != "RS256" or not GCS.rs256_valid((parts[0] + "." + parts[1]).encode(), signature):
            return refuse("invalid_grant", "Invalid JWT Signature.")
        now = time.time()
        if claims.get("aud") != ARGS.base + "/token":
            return refuse("invalid_grant", "Invalid JWT: aud must be the token endpoint")
        iat, exp = claims.get("iat"), claims.get("exp")
        if not isinstance(iat, int) or not isinstance(exp, int) or iat > now + 60 or exp < now or exp - iat > 3600:
            return refuse("invalid_grant", "Invalid JWT: Token must be a short-lived token and in a reasonable timeframe.")
        if not set(str(claims.get("scope", "")).split()) & SCOPES:
            return refuse("invalid_scope", "No BigQuery scope requested.")
        token = "ya29.bigquery-standin-" + secrets.token_urlsafe(24)
        with LOCK:
            TOKENS[token] = time.time() + 3600
            STATS["tokens"] += 1
        self.send_json(200, {"access_token": token, "expires_in": 3600, "token_type": "Bearer"})

    def check_project(self, project):
        if project != ARGS.project:
            raise Failure(404, "notFound", "Not found: Project %s" % project)

    def query(self, project, data):
        self.check_project(project)
        try:
            request = json.loads(data)
        except ValueError:
            raise Failure(400, "parseError", "Parse Error")
        statement = request.get("query")
        if not isinstance(statement, str) or not statement.strip():
            raise Failure(400, "invalid", "Missing query text")
        if request.get("useLegacySql", True) is not False:
            raise Failure(400, "invalid", "The stand-in runs standard SQL only (useLegacySql: false)")
        parameters = request.get("queryParameters") or []
        if parameters and request.get("parameterMode") != "POSITIONAL":
            raise Failure(400, "invalid", "Query parameters need parameterMode POSITIONAL here")
        if statement.count("?") < len(parameters):
            raise Failure(400, "invalidQuery", "Query has %d positional parameters but %d were given"
                          % (statement.count("?"), len(parameters)))
        dataset = ""
        default = request.get("defaultDataset")
        if default:
            if default.get("projectId", project) != ARGS.project or default.get("datasetId") != ARGS.dataset:
                raise Failure(404, "notFound", "Not found: Dataset %s:%s"
                              % (default.get("projectId", project), default.get("datasetId")))
            dataset = ARGS.dataset
        location = request.get("location") or ARGS.location
        if dataset and location.upper() != ARGS.location.upper():
            raise Failure(404, "notFound", "Not found: Dataset %s:%s was not found in location %s"
                          % (ARGS.project, dataset, location))
        int64_timestamps = bool((request.get("formatOptions") or {}).get("useInt64Timestamp"))
        dry_run = bool(request.get("dryRun"))
        with LOCK:
            STATS["queries"] += 1
            fields, rows, affected = run(statement, parameters, dataset, dry_run, int64_timestamps)
        if dry_run:
            return self.send_json(200, {"kind": "bigquery#queryResponse", "jobComplete": True,
                                        "jobReference": {"projectId": project, "location": location},
                                        "totalBytesProcessed": "0", "schema": {"fields": fields}})
        job_id = "standin_job_%d_%s" % (next(JOB_NUMBERS), secrets.token_hex(4))
        job = {"fields": fields, "rows": rows, "affected": affected, "location": location,
               "keyword": first_keyword(statement)[0],
               "complete": "standin:slow" not in statement, "repeat": "standin:repeat-page-token" in statement,
               "malformed": "standin:malformed" in statement}
        with LOCK:
            JOBS[job_id] = job
        self.send_json(200, self.answer(project, job_id, job, request.get("maxResults"), 0))

    def answer(self, project, job_id, job, max_results, offset):
        doc = {"kind": "bigquery#queryResponse" if offset == 0 else "bigquery#getQueryResultsResponse",
               "jobReference": {"projectId": project, "jobId": job_id, "location": job["location"]},
               "jobComplete": job["complete"]}
        if job["malformed"]:
            doc["jobComplete"] = "yes"
        if not job["complete"]:
            return doc
        size = ARGS.page_size
        if max_results is not None:
            size = max(1, min(int(max_results), size))
        doc["totalBytesProcessed"] = "0"
        doc["cacheHit"] = False
        if job["fields"] is not None:
            doc["schema"] = {"fields": job["fields"]}
            doc["totalRows"] = str(len(job["rows"]))
            doc["rows"] = job["rows"][offset:offset + size]
            if offset + size < len(job["rows"]):
                at = size if job["repeat"] else offset + size
                doc["pageToken"] = base64.urlsafe_b64encode(("%s:%d" % (job_id, at)).encode()).decode()
        if job["affected"] is not None:
            doc["numDmlAffectedRows"] = str(job["affected"])
            kind = {"INSERT": "insertedRowCount", "DELETE": "deletedRowCount"}.get(job["keyword"], "updatedRowCount")
            doc["dmlStats"] = {kind: str(job["affected"])}
        return doc

    def results(self, project, job_id, query):
        self.check_project(project)
        with LOCK:
            job = JOBS.get(job_id)
        if job is None or query.get("location", job["location"]).upper() != job["location"].upper():
            raise Failure(404, "notFound", "Not found: Job %s:%s.%s"
                          % (project, query.get("location", ARGS.location), job_id))
        offset = 0
        if query.get("pageToken"):
            try:
                owner, at = base64.urlsafe_b64decode(query["pageToken"]).decode().rsplit(":", 1)
                offset = int(at)
            except (ValueError, binascii.Error):
                raise Failure(400, "invalid", "Invalid page token")
            if owner != job_id:
                raise Failure(400, "invalid", "Invalid page token")
            STATS["pages"] += 1
        elif not job["complete"]:
            STATS["polls"] += 1
            job["complete"] = True
        else:
            STATS["polls"] += 1
        self.send_json(200, self.answer(project, job_id, job, query.get("maxResults"), offset))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--public-key", required=True)
    parser.add_argument("--project", default="ombrix-test")
    parser.add_argument("--dataset", default="mftdata")
    parser.add_argument("--location", default="EU")
    parser.add_argument("--page-size", type=int, default=3)
    parser.add_argument("--verbose", action="store_true")
    ARGS = parser.parse_args()
    ARGS.base = "http://127.0.0.1:%d" % ARGS.port
    GCS.PUBLIC = GCS.read_public_key(ARGS.public_key)
    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True
    print("BigQuery REST API STAND-IN (SQLite; not Google's service) on %s, project %s, dataset %s in %s, "
          "pages of %d rows" % (ARGS.base, ARGS.project, ARGS.dataset, ARGS.location, ARGS.page_size), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
