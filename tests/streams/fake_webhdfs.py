#!/usr/bin/env python3
"""A namenode and a datanode that serve the files of a folder over WebHDFS,
on 127.0.0.1, for tests.

    fake_webhdfs.py ROOT PORTFILE [--break]

Writes "NAMENODE_PORT DATANODE_PORT" to PORTFILE once both listen. With
--break, the datanode stops halfway through every answer. Each request is
appended to ROOT/../requests.log."""

import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, unquote, urlparse

root, portfile = sys.argv[1], sys.argv[2]
breaking = "--break" in sys.argv[3:]
log_path = os.path.join(os.path.dirname(os.path.abspath(root)), "requests.log")
ports = {}


def local(path):
    rel = unquote(path[len("/webhdfs/v1"):]).lstrip("/")
    full = os.path.normpath(os.path.join(root, rel))
    if not full.startswith(os.path.normpath(root)):
        return None
    return full


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, kind="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def missing(self):
        self.reply(404, {"RemoteException": {"exception": "FileNotFoundException",
                                             "message": "File does not exist"}})

    def do_GET(self):
        url = urlparse(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        with open(log_path, "a") as log:
            log.write("%s %s\n" % (self.server.role, self.path))
        path = local(url.path)
        if path is None or not os.path.exists(path):
            return self.missing()
        op = query.get("op")
        if self.server.role == "namenode":
            if op == "GETFILESTATUS":
                kind = "DIRECTORY" if os.path.isdir(path) else "FILE"
                size = 0 if kind == "DIRECTORY" else os.path.getsize(path)
                return self.reply(200, {"FileStatus": {"length": size, "type": kind, "pathSuffix": ""}})
            if op == "LISTSTATUS":
                entries = [{"pathSuffix": n, "type": "DIRECTORY" if os.path.isdir(os.path.join(path, n)) else "FILE",
                            "length": 0 if os.path.isdir(os.path.join(path, n)) else os.path.getsize(os.path.join(path, n))}
                           for n in sorted(os.listdir(path))]
                return self.reply(200, {"FileStatuses": {"FileStatus": entries}})
            if op == "OPEN":
                self.send_response(307)
                self.send_header("Location", "http://127.0.0.1:%d%s" % (ports["datanode"], self.path))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            return self.reply(400, {"RemoteException": {"message": "unknown op"}})
        # datanode
        offset = int(query.get("offset", 0))
        with open(path, "rb") as f:
            f.seek(offset)
            data = f.read(int(query["length"])) if "length" in query else f.read()
        if breaking:
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.reply(200, data, "application/octet-stream")


def serve(role):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.role = role
    ports[role] = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


serve("datanode")
serve("namenode")
with open(portfile + ".tmp", "w") as f:
    f.write("%d %d\n" % (ports["namenode"], ports["datanode"]))
os.rename(portfile + ".tmp", portfile)
threading.Event().wait()
