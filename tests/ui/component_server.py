#!/usr/bin/env python3
"""Test helper of the components installer.

  component_server.py serve ROOT [slow]   serves ROOT on 127.0.0.1, prints the port
  component_server.py zip OUT ENTRY...    writes a zip archive

A served file is sent as is; with 'slow' every request gets an endless body
sent a kilobyte at a time. ENTRY is NAME=TEXT for a file, NAME/ for a folder
link:NAME=TARGET for a symbolic link or zeros:NAME=COUNT for a deflated
file of COUNT zero bytes.
"""
import functools
import http.server
import sys
import time
import zipfile


class Handler(http.server.SimpleHTTPRequestHandler):
    slow = False

    def log_message(self, *args):
        pass

    def do_GET(self):
        if not self.slow:
            return super().do_GET()
        self.send_response(200)
        self.send_header("Content-Length", str(1 << 40))
        self.end_headers()
        try:
            while True:
                self.wfile.write(b"x" * 1024)
                self.wfile.flush()
                time.sleep(0.02)
        except (BrokenPipeError, ConnectionResetError):
            pass


def serve(root, slow):
    Handler.slow = slow
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
    print(server.server_address[1], flush=True)
    server.serve_forever()


def make_zip(out, entries):
    with zipfile.ZipFile(out, "w") as z:
        for entry in entries:
            if entry.startswith("zeros:"):
                name, count = entry[6:].split("=", 1)
                info = zipfile.ZipInfo(name)
                info.create_system = 3
                info.external_attr = (0o100644 << 16)
                info.compress_type = zipfile.ZIP_DEFLATED
                with z.open(info, "w", force_zip64=True) as f:
                    left = int(count)
                    block = bytes(1 << 20)
                    while left > 0:
                        f.write(block[:min(left, len(block))])
                        left -= min(left, len(block))
            elif entry.startswith("link:"):
                name, target = entry[5:].split("=", 1)
                info = zipfile.ZipInfo(name)
                info.create_system = 3
                info.external_attr = (0o120777 << 16)
                z.writestr(info, target)
            elif entry.endswith("/"):
                info = zipfile.ZipInfo(entry)
                info.create_system = 3
                info.external_attr = (0o40755 << 16) | 0x10
                z.writestr(info, b"")
            else:
                name, text = entry.split("=", 1)
                info = zipfile.ZipInfo(name)
                info.create_system = 3
                info.external_attr = (0o100644 << 16)
                z.writestr(info, text)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], len(sys.argv) > 3 and sys.argv[3] == "slow")
    else:
        make_zip(sys.argv[2], sys.argv[3:])
