#!/usr/bin/env python3
"""Reads a stored e-mail (as an SMTP test server saved it) with Python's own mail parser
and prints what the notification tests compare, as JSON: the decoded headers, the text
part and each attachment's file name and content (hexadecimal)."""
import json
import sys
from email import policy
from email.parser import BytesParser

with open(sys.argv[1], "rb") as f:
    msg = BytesParser(policy=policy.default).parse(f)
out = {"from": str(msg["from"]), "to": [str(a) for a in msg["to"].addresses], "subject": str(msg["subject"]),
       "date": str(msg["date"] or ""), "text": "", "attachments": []}
for part in msg.walk():
    if part.is_multipart():
        continue
    if part.get_content_disposition() == "attachment":
        out["attachments"].append({"name": part.get_filename(), "hex": part.get_payload(decode=True).hex()})
    elif part.get_content_type() == "text/plain":
        out["text"] = part.get_content()
print(json.dumps(out))
