"""A hosted skill registry for the tests, serving a local store directory
(<owner>/<name>/<version>.json, names percent-encoded) over the hosted routes:
search, read, acquire and publish. Published versions are signed over the
eight-line canonical manifest text by `openssl pkeyutl -sign -rawin` with the
operator key, as key id "acme-key" for the owner "acme".

Usage: registry_peer.py STORE KEY LOG PORT
KEY is the operator's Ed25519 private key (PEM). Every request is appended to
LOG as JSON: [{"method", "target", "headers": [[name, value], ...], "body"}].
A file STORE/_publish_answer.json ({"status": N, "body": "text"}) replaces the
answer of every publish; a file STORE/_acquire_substitute.json ({"skill_id":
"owner/name", "version": "v"}) makes every acquisition answer with that stored
version instead, as a registry that substitutes another skill or an older
version would. The acquire route names the skill alone ({owner}/{name}); the
version asked for comes in the body, so a name holding "@" is a skill of that
name. Only the token "tok-acme" may publish. Listens on
every address, IPv4 and IPv6, and prints "ready <port>" once it does.
"""

import base64
import datetime
import glob
import hashlib
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from public_api_peer import Server  # noqa: E402  (the dual-stack threading server)

LOCK = threading.Lock()
LOG = []
INSTALLS = {}
STORE = ""
KEY = ""
LOG_PATH = ""
SAFE = "!'()*-._~"


def store_dir(owner, name):
    return os.path.join(STORE, urllib.parse.quote(owner, safe=SAFE), urllib.parse.quote(name, safe=SAFE))


def versions(owner, name):
    found = []
    for path in glob.glob(os.path.join(store_dir(owner, name), "*.json")):
        with open(path, encoding="utf-8") as f:
            found.append(json.load(f))
    return sorted(found, key=lambda v: (v["created_at"], v["version"]))


def all_latest():
    latest = []
    for owner_dir in sorted(glob.glob(os.path.join(STORE, "*", ""))):
        for name_dir in sorted(glob.glob(os.path.join(owner_dir, "*", ""))):
            owner = urllib.parse.unquote(os.path.basename(owner_dir.rstrip("/")))
            name = urllib.parse.unquote(os.path.basename(name_dir.rstrip("/")))
            found = versions(owner, name)
            if found:
                latest.append(found[-1])
    return latest


def hints(base, v):
    ref = f"{v['skill_id']}@{v['version']}"
    return {"install_command": f"zelk add {ref} --registry {base}", "run_command": f"zelk skill {ref} --registry {base}"}


def summary(base, v):
    hit = {k: v[k] for k in ("skill_id", "name", "owner", "version", "digest", "source_type", "runner_names",
                             "required_scopes", "tags", "trust_tier") if k in v}
    hit["profile_mode"] = "profiled" if v.get("profile_document") else "portable"
    if v.get("description"):
        hit["description"] = v["description"]
    hit.update(hints(base, v))
    return hit


DETAIL = ("skill_id", "owner", "name", "description", "version", "digest", "signed_manifest", "markdown",
          "profile_digest", "package_files", "package_digest", "runner_names", "source_type", "trust_tier",
          "required_scopes", "tags", "publisher", "source_metadata")


def detail(base, v):
    out = {k: v[k] for k in DETAIL if k in v}
    out["attestations"] = v.get("attestations", [])
    out.update(hints(base, v))
    return out


def acquisition(v):
    keys = DETAIL + ("profile_document",)
    out = {k: v[k] for k in keys if k in v and k not in ("description", "source_type", "required_scopes", "tags")}
    out["attestations"] = v.get("attestations", [])
    return out


def sha256(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def package_digest(files):
    ordered = sorted(files, key=lambda f: f["path"].encode("utf-8"))
    text = json.dumps({"files": [{"content": f["content"], "path": f["path"]} for f in ordered]},
                      ensure_ascii=False, separators=(",", ":"))
    return sha256(text)


def sign(text):
    with tempfile.TemporaryDirectory() as tmp:
        message = os.path.join(tmp, "message")
        with open(message, "w", encoding="utf-8") as f:
            f.write(text)
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", KEY, "-in", message],
                                   check=True, capture_output=True).stdout
    return "base64:" + base64.urlsafe_b64encode(signature).decode().rstrip("=")


def publish(body):
    markdown = body["markdown"]
    name = next(line.split(":", 1)[1].strip() for line in markdown.splitlines() if line.startswith("name:"))
    digest = "sha256:" + sha256(markdown)
    profile = body.get("profile_document")
    profile_digest = "sha256:" + sha256(profile) if profile is not None else None
    files = body.get("package_files", [])
    files_digest = package_digest(files) if files else None
    version = body.get("version") or "sha-" + digest[7:19]
    skill_id = f"acme/{name}"
    lines = ["zelk.registry.signed_manifest.v1", f"skill_id={skill_id}", f"version={version}", f"digest={digest}",
             f"profile_digest={profile_digest or ''}", f"package_digest={files_digest or ''}",
             "signer_id=acme-signer", "key_id=acme-key"]
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    record = {"skill_id": skill_id, "owner": "acme", "name": name, "version": version, "digest": digest,
              "signed_manifest": {"schema": "zelk.registry.signed_manifest.v1", "skill_id": skill_id,
                                  "version": version, "digest": digest,
                                  "signer": {"id": "acme-signer", "key_id": "acme-key"},
                                  "signature": {"alg": "ed25519", "value": sign("\n".join(lines) + "\n")}},
              "markdown": markdown, "runner_names": [], "source_type": "cli-tool", "trust_tier": "verified",
              "required_scopes": [], "tags": [], "publisher": {"kind": "publisher", "id": "acme", "handle": "acme"},
              "created_at": now, "updated_at": now}
    for key, value in (("profile_document", profile), ("profile_digest", profile_digest),
                       ("package_digest", files_digest)):
        if value is not None:
            record[key] = value
            if key != "profile_document":
                record["signed_manifest"][key] = value
    if files:
        record["package_files"] = files
    os.makedirs(store_dir("acme", name), exist_ok=True)
    with open(os.path.join(store_dir("acme", name), urllib.parse.quote(version, safe=SAFE) + ".json"), "w",
              encoding="utf-8") as f:
        json.dump(record, f)
    return record


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, data, content_type="application/json"):
        if not isinstance(data, bytes):
            data = json.dumps(data).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        with LOCK:
            LOG.append({"method": self.command, "target": self.path,
                        "headers": [[k, v] for k, v in self.headers.items()], "body": raw.decode("utf-8", "replace")})
            with open(LOG_PATH + ".tmp", "w", encoding="utf-8") as f:
                json.dump(LOG, f)
            os.replace(LOG_PATH + ".tmp", LOG_PATH)
            self.route(raw)

    def route(self, raw):
        base = "http://" + self.headers.get("Host", "")
        url = urllib.parse.urlsplit(self.path)
        parts = [urllib.parse.unquote(p) for p in url.path.split("/")[1:]]
        if parts[:2] != ["v1", "skills"]:
            return self.answer(404, b"no route", "text/plain")
        if self.command == "GET" and len(parts) == 2:
            query = urllib.parse.parse_qs(url.query)
            q = query.get("q", [""])[0].lower()
            limit = int(query.get("limit", ["20"])[0])
            hits = [summary(base, v) for v in all_latest()
                    if q in " ".join([v["skill_id"], v["name"], v.get("description", "")]).lower()]
            return self.answer(200, {"status": "success", "skills": hits[:limit]})
        if self.command == "GET" and len(parts) == 4:
            name, _, version = parts[3].partition("@")
            found = [v for v in versions(parts[2], name) if not version or v["version"] == version]
            if not found:
                return self.answer(404, {"error": {"code": "not_found", "detail": "no such skill"}})
            return self.answer(200, {"status": "success", "skill": detail(base, found[-1])})
        if self.command == "POST" and len(parts) == 5 and parts[4] == "acquire":
            owner, name, version = parts[2], parts[3], json.loads(raw).get("version")
            substitute = os.path.join(STORE, "_acquire_substitute.json")
            if os.path.exists(substitute):
                with open(substitute, encoding="utf-8") as f:
                    scripted = json.load(f)
                (owner, name), version = scripted["skill_id"].split("/", 1), scripted["version"]
            found = [v for v in versions(owner, name) if version is None or v["version"] == version]
            if not found:
                return self.answer(404, {"error": {"code": "not_found", "detail": "no such skill"}})
            key = found[-1]["skill_id"]
            INSTALLS[key] = INSTALLS.get(key, 0) + 1
            return self.answer(200, {"status": "success", "install_count": INSTALLS[key],
                                     "acquisition": acquisition(found[-1])})
        if self.command == "POST" and len(parts) == 2:
            scripted = os.path.join(STORE, "_publish_answer.json")
            if os.path.exists(scripted):
                with open(scripted, encoding="utf-8") as f:
                    reply = json.load(f)
                return self.answer(reply["status"], reply["body"].encode("utf-8", "surrogateescape"), "text/html")
            if self.headers.get("authorization") != "Bearer tok-acme":
                return self.answer(401, {"error": {"code": "unauthorized", "detail": "token not accepted"}})
            record = publish(json.loads(raw))
            published = {k: record[k] for k in ("skill_id", "owner", "name", "version", "digest", "trust_tier")}
            published.update(hints(base, record))
            published.update({"status": "published", "profile_digest": record.get("profile_digest"),
                              "public_url": f"https://zelk.example/skills/{record['skill_id']}"})
            return self.answer(201, {"status": "success", "publish": published})
        return self.answer(404, b"no route", "text/plain")

    do_GET = handle_any
    do_POST = handle_any


def main():
    global STORE, KEY, LOG_PATH
    STORE, KEY, LOG_PATH = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(LOG_PATH, "w", encoding="utf-8") as f:
        f.write("[]")
    server = Server(("::", int(sys.argv[4])), Handler)
    print(f"ready {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
