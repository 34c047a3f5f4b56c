#!/usr/bin/env python3
"""A LOCAL STAND-IN for Google Cloud Storage, for tests only. It is not Google's service and
not an emulator published by anyone: no Cloud Storage emulator can be installed here, so
this small server plays the parts of the service that the GCS client uses, and checks what
the real service checks of them:

  OAuth 2.0 token endpoint (POST /token)
    - grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer: the assertion must be an
      RS256 JWT whose signature verifies with the public key of the test key pair (made by
      gcs-standin.sh at every start), with aud = this endpoint, iat/exp current, a lifetime
      of at most one hour and a storage scope (devstorage.read_write, devstorage.full_control
      or cloud-platform).
    - grant_type=refresh_token: client_id, client_secret and refresh_token must be those of
      the test user credentials.
    Tokens live --token-lifetime seconds; for service accounts whose client_email starts
    with "short-lived" they live --short-lifetime seconds (tests of token refresh).
  Metadata server: /computeMetadata/v1/... with "Metadata-Flavor: Google".
  JSON API (/storage/v1/b/<bucket>/o..., /upload/storage/v1/b/<bucket>/o): every request
    needs "Authorization: Bearer <token>" with a token issued here and not yet expired
    (401 otherwise). Stricter than the service: the chunks of a resumable session need a
    valid token too (the service trusts the session URI alone).
    - objects list with prefix, delimiter, maxResults and pageToken;
    - object metadata, media download (alt=media, optional generation);
    - multipart uploads (metadata and media in one request, as gcloud sends small files);
    - resumable uploads: Content-Range "bytes a-b/*", "bytes a-b/N", "bytes */N" and
      "bytes */*", DELETE (499) to cancel; a must be what the session holds, a chunk that
      is not the last must be a multiple of 256 KiB, the body length must match; 308
      answers carry "Range: bytes=0-<last>" (none while nothing is held);
    - custom metadata: an object of text values, keys not empty, at most 8 KiB in all;
    - rewrite (copy) in steps of --rewrite-step bytes with a rewriteToken;
    - delete; error documents as the service writes them.
  Fault injection by object name, to test the client's recovery:
    - a name containing "partial-persist": a non-final chunk keeps 256 KiB less than sent;
    - a name containing "flaky-chunk": the second chunk is kept but answered with 503;
    - a name containing "keeps-nothing": every chunk is answered 308 and dropped.
  GET /_standin/stats: counters (tokens issued per account, 401 answers for expired tokens).

Usage: gcs-standin.py --port P --public-key pub.pem --user-credentials user.json
"""
import argparse
import base64
import hashlib
import hmac
import json
import re
import secrets
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK_ALIGNMENT = 256 * 1024
MAX_METADATA = 8 * 1024
SCOPES_RW = {
    "https://www.googleapis.com/auth/devstorage.read_write",
    "https://www.googleapis.com/auth/devstorage.full_control",
    "https://www.googleapis.com/auth/cloud-platform",
}
SHA256_DIGEST_INFO = bytes.fromhex("3031300d060960864801650304020105000420")

LOCK = threading.Lock()
TOKENS = {}  # token -> (expiry, account)
BUCKETS = {}  # bucket -> {name: object}
SESSIONS = {}  # upload id -> session
REWRITES = {}  # rewrite token -> progress
STATS = {"tokens": {}, "expired": 0, "refused": 0, "cancelled": 0}
GENERATION = [int(time.time() * 1000000)]
ARGS = None
PUBLIC = None  # (n, e)


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def read_public_key(path):
    out = subprocess.run(["openssl", "rsa", "-pubin", "-in", path, "-noout", "-text"],
                         check=True, capture_output=True, text=True).stdout
    hexes = "".join(re.findall(r"^\s+([0-9a-f:]+)$", out.split("Exponent")[0], re.M)).replace(":", "")
    exponent = int(re.search(r"Exponent: (\d+)", out).group(1))
    return int(hexes, 16), exponent


def rs256_valid(signing_input, signature):
    n, e = PUBLIC
    k = (n.bit_length() + 7) // 8
    if len(signature) != k:
        return False
    m = pow(int.from_bytes(signature, "big"), e, n).to_bytes(k, "big")
    t = SHA256_DIGEST_INFO + hashlib.sha256(signing_input).digest()
    expected = b"\x00\x01" + b"\xff" * (k - 3 - len(t)) + b"\x00" + t
    return hmac.compare_digest(m, expected)


def now_rfc3339():
    t = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % (int(t * 1000) % 1000)


def next_generation():
    GENERATION[0] += 1
    return GENERATION[0]


def resource(bucket, name, obj):
    r = {"kind": "storage#object", "id": "%s/%s/%d" % (bucket, name, obj["generation"]), "name": name,
         "bucket": bucket, "generation": str(obj["generation"]), "metageneration": "1",
         "size": str(len(obj["data"])), "updated": obj["updated"], "timeCreated": obj["updated"],
         "contentType": obj.get("contentType", "application/octet-stream"),
         "md5Hash": obj["md5"], "etag": "C%dEAE=" % obj["generation"], "storageClass": "STANDARD",
         "selfLink": "%s/storage/v1/b/%s/o/%s" % (ARGS.base, bucket, urllib.parse.quote(name, safe="")),
         "mediaLink": "%s/download/storage/v1/b/%s/o/%s?generation=%d&alt=media"
         % (ARGS.base, bucket, urllib.parse.quote(name, safe=""), obj["generation"])}
    if obj["metadata"]:
        r["metadata"] = obj["metadata"]
    return r


class Failure(Exception):
    def __init__(self, code, reason, message):
        super().__init__(message)
        self.code, self.reason, self.message = code, reason, message


def check_metadata(metadata):
    if metadata is None:
        return {}
    if not isinstance(metadata, dict):
        raise Failure(400, "invalid", "Invalid value for metadata: not an object")
    total = 0
    for key, value in metadata.items():
        if not key or not isinstance(value, str):
            raise Failure(400, "invalid", "Invalid value for metadata entry [%s]" % key)
        total += len(key.encode()) + len(value.encode())
    if total > MAX_METADATA:
        raise Failure(400, "invalid", "Metadata part is too large.")
    return dict(metadata)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "gcs-standin"

    def log_message(self, fmt, *args):
        if ARGS.verbose:
            sys.stderr.write("%s\n" % (fmt % args))

    # ---- answers -------------------------------------------------------------------------
    def send(self, code, body=b"", headers=None, content_type="application/json; charset=UTF-8"):
        self.send_response(code)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if body or code not in (204, 308):
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, code, doc, headers=None):
        self.send(code, json.dumps(doc).encode(), headers)

    def send_error_doc(self, code, reason, message):
        self.send_json(code, {"error": {"code": code, "message": message,
                                        "errors": [{"message": message, "domain": "global", "reason": reason}]}})

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(length) if length else b""

    def authorize(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            STATS["refused"] += 1
            raise Failure(401, "required", "Anonymous caller does not have storage.objects access.")
        with LOCK:
            entry = TOKENS.get(auth[7:])
        if entry is None:
            STATS["refused"] += 1
            raise Failure(401, "authError", "Invalid Credentials")
        if entry[0] <= time.time():
            STATS["expired"] += 1
            raise Failure(401, "authError", "Invalid Credentials")

    # ---- dispatch ------------------------------------------------------------------------
    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        path = url.path
        try:
            if path == "/token" and self.command == "POST":
                return self.token()
            if path.startswith("/computeMetadata/v1"):
                return self.metadata_server(path, query)
            if path == "/_standin/stats":
                return self.send_json(200, STATS)
            self.authorize()
            m = re.fullmatch(r"/(?:resumable/)?upload/storage/v1/b/([^/]+)/o", path)
            if m:
                return self.upload(urllib.parse.unquote(m.group(1)), query)
            m = re.fullmatch(r"/storage/v1/b/([^/]+)/o/([^/]+)/rewriteTo/b/([^/]+)/o/([^/]+)", path)
            if m and self.command == "POST":
                names = [urllib.parse.unquote(g) for g in m.groups()]
                return self.rewrite(*names, query)
            m = re.fullmatch(r"/storage/v1/b/([^/]+)/o/([^/]+)", path)
            if m:
                return self.object(urllib.parse.unquote(m.group(1)), urllib.parse.unquote(m.group(2)), query)
            m = re.fullmatch(r"/(?:download/)?storage/v1/b/([^/]+)/o/([^/]+)", path)
            if m:
                return self.object(urllib.parse.unquote(m.group(1)), urllib.parse.unquote(m.group(2)), query)
            m = re.fullmatch(r"/storage/v1/b/([^/]+)/o", path)
            if m and self.command == "GET":
                return self.list(urllib.parse.unquote(m.group(1)), query)
            m = re.fullmatch(r"/storage/v1/b/([^/]+)", path)
            if m and self.command == "GET":
                bucket = self.bucket(urllib.parse.unquote(m.group(1)))
                return self.send_json(200, {"kind": "storage#bucket", "id": m.group(1), "name": m.group(1),
                                            "location": "US", "storageClass": "STANDARD"})
            raise Failure(404, "notFound", "Not Found")
        except Failure as f:
            self.body_drain()
            self.send_error_doc(f.code, f.reason, f.message)

    def body_drain(self):
        # An answer before the body was read: read it, so that the connection stays usable.
        if not getattr(self, "_read", False):
            try:
                self.body()
            except Exception:
                pass
            self._read = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any

    def read_body(self):
        self._read = True
        return self.body()

    # ---- OAuth ---------------------------------------------------------------------------
    def token(self):
        form = dict(urllib.parse.parse_qsl(self.read_body().decode()))
        grant = form.get("grant_type", "")

        def refuse(reason, description):
            self.send_json(400, {"error": reason, "error_description": description})

        if grant == "urn:ietf:params:oauth:grant-type:jwt-bearer":
            parts = form.get("assertion", "").split(".")
            if len(parts) != 3:
                return refuse("invalid_grant", "Invalid JWT: not three segments")
            try:
                header = json.loads(b64url_decode(parts[0]))
                claims = json.loads(b64url_decode(parts[1]))
                signature = b64url_decode(parts[2])
            except Exception:
                return refuse("invalid_grant", "Invalid JWT: undecodable")
            if header.get("alg") != "RS256":
                return refuse("invalid_grant", "Invalid JWT: alg must be RS256")
            if not rs256_valid((parts[0] + "." + parts[1]).encode(), signature):
                return refuse("invalid_grant", "Invalid JWT Signature.")
            now = time.time()
            if claims.get("aud") != ARGS.base + "/token":
                return refuse("invalid_grant", "Invalid JWT: aud must be the token endpoint")
            iat, exp = claims.get("iat"), claims.get("exp")
            if not isinstance(iat, int) or not isinstance(exp, int) or iat > now + 60 or exp < now or exp - iat > 3600:
                return refuse("invalid_grant", "Invalid JWT: Token must be a short-lived token and in a reasonable timeframe.")
            account = claims.get("iss", "")
            if not account:
                return refuse("invalid_grant", "Invalid JWT: no iss")
            scopes = set(str(claims.get("scope", "")).split())
            if not scopes & SCOPES_RW:
                return refuse("invalid_scope", "No storage scope requested.")
            lifetime = ARGS.short_lifetime if account.startswith("short-lived") else ARGS.token_lifetime
        elif grant == "refresh_token":
            user = ARGS.user
            if (form.get("client_id") != user["client_id"] or form.get("client_secret") != user["client_secret"]):
                return self.send_json(401, {"error": "invalid_client", "error_description": "The OAuth client was not found."})
            if form.get("refresh_token") != user["refresh_token"]:
                return refuse("invalid_grant", "Bad Request")
            account, lifetime = "user:" + user["client_id"], ARGS.token_lifetime
        else:
            return refuse("unsupported_grant_type", "Invalid grant_type: " + grant)
        self.issue(account, lifetime)

    def issue(self, account, lifetime):
        token = "ya29.standin-" + secrets.token_urlsafe(24)
        with LOCK:
            TOKENS[token] = (time.time() + lifetime, account)
            STATS["tokens"][account] = STATS["tokens"].get(account, 0) + 1
        self.send_json(200, {"access_token": token, "expires_in": lifetime, "token_type": "Bearer"})

    def metadata_server(self, path, query):
        if self.headers.get("Metadata-Flavor") != "Google":
            return self.send(403, b"Missing Metadata-Flavor:Google header.", content_type="text/html")
        flavour = {"Metadata-Flavor": "Google"}
        if path in ("/computeMetadata/v1", "/computeMetadata/v1/"):
            return self.send(200, b"instance/\nproject/\n", flavour, "application/text")
        if path == "/computeMetadata/v1/instance/service-accounts/default/token":
            scopes = set(query.get("scopes", "").split(",")) if query.get("scopes") else SCOPES_RW
            if not scopes & SCOPES_RW:
                return self.send(400, b"no storage scope", flavour, "text/plain")
            return self.issue("metadata:default", ARGS.token_lifetime)
        return self.send(404, b"not found", flavour, "text/html")

    # ---- storage -------------------------------------------------------------------------
    def bucket(self, name):
        with LOCK:
            if name not in BUCKETS:
                raise Failure(404, "notFound", "The specified bucket does not exist.")
            return BUCKETS[name]

    def list(self, bucket, query):
        objects = self.bucket(bucket)
        prefix, delimiter = query.get("prefix", ""), query.get("delimiter", "")
        try:
            limit = min(max(int(query.get("maxResults", "1000")), 1), 1000)
        except ValueError:
            raise Failure(400, "invalid", "Invalid value for maxResults")
        after = query.get("pageToken", "")
        if after:
            try:
                after = b64url_decode(after).decode()
            except Exception:
                raise Failure(400, "invalid", "Invalid page token")
        with LOCK:
            keys = []  # (key, folded) in key order; the names below one prefix are adjacent
            for name in sorted(n for n in objects if n.startswith(prefix)):
                rest = name[len(prefix):]
                folded = bool(delimiter) and delimiter in rest
                key = prefix + rest[:rest.index(delimiter) + len(delimiter)] if folded else name
                if not keys or keys[-1][0] != key:
                    keys.append((key, folded))
            start = next((i for i, (key, _) in enumerate(keys) if not after or key > after), len(keys))
            page = keys[start:start + limit]
            more = start + limit < len(keys)
            items = [resource(bucket, key, objects[key]) for key, folded in page if not folded]
            prefixes = [key for key, folded in page if folded]
            last = page[-1][0] if page else ""
        doc = {"kind": "storage#objects"}
        if items:
            doc["items"] = items
        if prefixes:
            doc["prefixes"] = prefixes
        if more:
            doc["nextPageToken"] = base64.urlsafe_b64encode(last.encode()).decode().rstrip("=")
        self.send_json(200, doc)

    def object(self, bucket, name, query):
        objects = self.bucket(bucket)
        with LOCK:
            obj = objects.get(name)
            if obj is not None and query.get("generation") and query["generation"] != str(obj["generation"]):
                obj = None
            if self.command == "DELETE":
                if obj is None:
                    raise Failure(404, "notFound", "No such object: %s/%s" % (bucket, name))
                del objects[name]
        if obj is None:
            raise Failure(404, "notFound", "No such object: %s/%s" % (bucket, name))
        if self.command == "DELETE":
            return self.send(204)
        if self.command != "GET":
            raise Failure(405, "methodNotAllowed", "Method not allowed")
        if query.get("alt") == "media":
            return self.send(200, obj["data"], {"x-goog-generation": str(obj["generation"])},
                             obj.get("contentType", "application/octet-stream"))
        self.send_json(200, resource(bucket, name, obj))

    def store(self, bucket, name, data, metadata, content_type=None):
        obj = {"data": data, "metadata": metadata, "generation": next_generation(), "updated": now_rfc3339(),
               "md5": base64.b64encode(hashlib.md5(data).digest()).decode(),
               "contentType": content_type or "application/octet-stream"}
        with LOCK:
            BUCKETS[bucket][name] = obj
        return obj

    def rewrite(self, source_bucket, source, bucket, name, query):
        objects = self.bucket(source_bucket)
        self.bucket(bucket)
        self.read_body()
        with LOCK:
            obj = objects.get(source)
        if obj is None:
            raise Failure(404, "notFound", "No such object: %s/%s" % (source_bucket, source))
        # The token names the operation; its progress is kept here, so a client may send
        # the first token again (as gcloud does) or the latest one.
        token = query.get("rewriteToken", "")
        with LOCK:
            state = REWRITES.get(token) if token else {"source": source, "generation": obj["generation"], "done": 0}
        if state is None or state["source"] != source or state["generation"] != obj["generation"]:
            raise Failure(400, "invalid", "Invalid rewrite token")
        size = len(obj["data"])
        state["done"] = min(size, state["done"] + ARGS.rewrite_step)
        doc = {"kind": "storage#rewriteResponse", "totalBytesRewritten": str(state["done"]), "objectSize": str(size)}
        if state["done"] < size:
            token = token or secrets.token_urlsafe(24)
            with LOCK:
                REWRITES[token] = state
            doc.update(done=False, rewriteToken=token)
        else:
            with LOCK:
                REWRITES.pop(token, None)
            new = self.store(bucket, name, obj["data"], dict(obj["metadata"]), obj.get("contentType"))
            doc.update(done=True, resource=resource(bucket, name, new))
        self.send_json(200, doc)

    def multipart(self, bucket):
        body = self.read_body()
        m = re.search(r"boundary=(\"[^\"]+\"|'[^']+'|[^;\s]+)", self.headers.get("Content-Type", ""))
        parts = []
        if m and self.headers.get("Content-Type", "").startswith("multipart/related"):
            delimiter = b"--" + m.group(1).strip("\"'").encode()
            pieces = body.split(delimiter)
            # pieces: preamble, part, part, "--" epilogue; a part's final line break
            # belongs to the delimiter after it.
            for piece in pieces[1:-1]:
                piece = piece[2:] if piece.startswith(b"\r\n") else piece[1:] if piece.startswith(b"\n") else piece
                piece = piece[:-2] if piece.endswith(b"\r\n") else piece[:-1] if piece.endswith(b"\n") else piece
                head, sep, content = piece.partition(b"\r\n\r\n")
                if not sep:
                    head, sep, content = piece.partition(b"\n\n")
                parts.append((head.decode("latin-1"), content))
            if len(pieces) < 2 or not pieces[-1].startswith(b"--"):
                parts = []
        if len(parts) != 2:
            raise Failure(400, "invalid", "multipart upload needs a metadata part and a media part")
        try:
            meta = json.loads(parts[0][1])
        except ValueError:
            raise Failure(400, "parseError", "Parse Error")
        if not isinstance(meta, dict) or not isinstance(meta.get("name"), str) or not meta["name"]:
            raise Failure(400, "required", "Required")
        metadata = check_metadata(meta.get("metadata"))
        obj = self.store(bucket, meta["name"], parts[1][1], metadata, meta.get("contentType"))
        self.send_json(200, resource(bucket, meta["name"], obj))

    def upload(self, bucket, query):
        self.bucket(bucket)
        if self.command == "POST":
            if query.get("uploadType") == "multipart":
                return self.multipart(bucket)
            if query.get("uploadType") != "resumable":
                raise Failure(400, "invalid", "the stand-in knows uploadType=resumable and multipart")
            body = self.read_body()
            try:
                meta = json.loads(body) if body else {}
            except ValueError:
                raise Failure(400, "parseError", "Parse Error")
            if not isinstance(meta, dict):
                raise Failure(400, "parseError", "Parse Error")
            name = meta.get("name") or query.get("name")
            if not name or not isinstance(name, str):
                raise Failure(400, "required", "Required")
            metadata = check_metadata(meta.get("metadata"))
            upload_id = secrets.token_urlsafe(16)
            with LOCK:
                SESSIONS[upload_id] = {"bucket": bucket, "name": name, "metadata": metadata, "data": bytearray(),
                                       "done": None, "chunks": 0, "contentType": meta.get("contentType")}
            location = "%s/upload/storage/v1/b/%s/o?uploadType=resumable&upload_id=%s" % (
                ARGS.base, urllib.parse.quote(bucket, safe=""), upload_id)
            return self.send(200, b"", {"Location": location, "X-GUploader-UploadID": upload_id})
        if self.command not in ("PUT", "DELETE"):
            raise Failure(405, "methodNotAllowed", "Method not allowed")
        with LOCK:
            session = SESSIONS.get(query.get("upload_id", ""))
            if self.command == "DELETE" and session is not None and session["done"] is None:
                del SESSIONS[query["upload_id"]]
                STATS["cancelled"] += 1
                return self.send(499, b"")
        if session is None:
            raise Failure(404, "notFound", "No such upload session")
        body = self.read_body()
        held = len(session["data"])

        def range_header():
            return {"Range": "bytes=0-%d" % (len(session["data"]) - 1)} if session["data"] else {}

        if session["done"] is not None:
            return self.send_json(200, resource(session["bucket"], session["name"], session["done"]))
        content_range = self.headers.get("Content-Range", "")
        m = re.fullmatch(r"bytes (?:(\d+)-(\d+)|\*)/(\d+|\*)", content_range.strip())
        if not m:
            raise Failure(400, "invalid", "Invalid Content-Range: [%s]" % content_range)
        total = None if m.group(3) == "*" else int(m.group(3))
        if m.group(1) is None:
            if body:
                raise Failure(400, "invalid", "A body with Content-Range bytes */N")
            if total is None:
                return self.send(308, b"", range_header())
            if total != held:
                raise Failure(400, "invalid", "Total %d does not match the %d bytes held" % (total, held))
        else:
            first, last = int(m.group(1)), int(m.group(2))
            if last < first or len(body) != last - first + 1:
                raise Failure(400, "invalid", "Content-Range [%s] does not match a body of %d bytes" % (content_range, len(body)))
            if first != held:
                raise Failure(400, "invalid", "Content-Range starts at %d, the session holds %d bytes" % (first, held))
            final = total is not None and last + 1 == total
            if total is not None and last + 1 > total:
                raise Failure(400, "invalid", "Content-Range [%s] ends beyond its total" % content_range)
            if not final and len(body) % CHUNK_ALIGNMENT != 0:
                raise Failure(400, "invalid", "Chunk of %d bytes is not a multiple of 262144" % len(body))
            session["chunks"] += 1
            keep = body
            if not final and "partial-persist" in session["name"] and len(body) > CHUNK_ALIGNMENT:
                keep = body[:len(body) - CHUNK_ALIGNMENT]
            if "keeps-nothing" in session["name"]:
                keep, final = b"", False
            session["data"] += keep
            if not final and "flaky-chunk" in session["name"] and session["chunks"] == 2:
                return self.send_error_doc(503, "backendError", "Backend Error")
            if not final:
                return self.send(308, b"", range_header())
        obj = self.store(session["bucket"], session["name"], bytes(session["data"]), session["metadata"],
                         session["contentType"])
        session["done"] = obj
        self.send_json(200, resource(session["bucket"], session["name"], obj))


def main():
    global ARGS, PUBLIC
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--public-key", required=True)
    parser.add_argument("--user-credentials", required=True)
    parser.add_argument("--bucket", action="append", default=[])
    parser.add_argument("--token-lifetime", type=int, default=3600)
    parser.add_argument("--short-lifetime", type=int, default=3)
    parser.add_argument("--rewrite-step", type=int, default=1 << 20)
    parser.add_argument("--verbose", action="store_true")
    ARGS = parser.parse_args()
    ARGS.base = "http://127.0.0.1:%d" % ARGS.port
    with open(ARGS.user_credentials) as f:
        ARGS.user = json.load(f)
    PUBLIC = read_public_key(ARGS.public_key)
    for name in ARGS.bucket or ["ombrix-test"]:
        BUCKETS[name] = {}
    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
