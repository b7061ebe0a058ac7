#!/usr/bin/env python3
"""Virtual update server for tests, demos and the lab.

Serves the updater's request protocol, HTTP GET on /cgi/u with the request in the query
string, from a catalog file. Answers are lines separated by line feeds; the first line is
"ok" on success:

  op=hi                     ok
  op=qu&sn=SERIAL           ok, the latest build, the firmware identifier
  op=builds&sn=SERIAL       ok, then one "build;version" line per build
  op=bird&sn=..&bld=..&fw=..&no_cal=..
                            ok, the BIRD file of that build in base64 on one line
  op=fix&fp=W0%20W1%20W2%20W3&brief=true
                            ok, the device serial number (hex), the build to install

Anything the catalog does not know is answered "error ..." with status 200.

The catalog is JSON:

  {
    "devices": [
      {"serial": "40F5849A", "firmware_id": "kx-hub-a4", "latest": 101,
       "builds": [{"build": 100, "version": "2.11.0", "file": "40F5849A-100.bird"},
                  {"build": 101, "version": "2.12.5", "file": "40F5849A-101.bird"},
                  {"build": 102, "version": "2.13.0", "file": "40F5849A-102.bird",
                   "listed": false}]}
    ],
    "recovery": [
      {"fingerprint": ["00000001", "00000002", "00000003", "00000004"],
       "serial": "40F5849A", "build": 101}
    ]
  }

A build with "listed": false is served by op=bird but left out of op=builds.
Firmware files are read (at request time) relative to --firmware-dir, by default the
catalog's folder; lab/make_bird.py makes them.

The server binds to 127.0.0.1 only. With --port 0 (the default) it picks a free port. It
prints "port: N" once it listens, then "request: <request line>" for every request as
received. With --cert and --key it speaks HTTPS.

Fault injection (each applies to the operations named by --fault-op, default all):
  --http-error CODE       answer with that HTTP status (and the body "error injected")
  --bad-status            answer 200 with the status line "error injected"
  --empty-answer          answer 200 with an empty body
  --empty-payload         op=bird answers "ok" with an empty payload line
  --undecodable-payload   op=bird answers "ok" with a payload that is not base64
  --text-payload          op=bird answers "ok" with plain text in base64 (decodes, but is
                          no firmware file)
  --half-payload          op=bird answers "ok" with the first half of the file in base64
  --slow SECONDS          wait that long before answering
  --trickle BYTES         send the answer's body at that many bytes a second
  --close                 close the connection without answering
"""

import argparse
import base64
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

OPERATIONS = ("hi", "qu", "builds", "bird", "fix")


def norm_serial(text):
    return "%08X" % int(str(text), 16)


def norm_word(word):
    return "%08X" % (int(word, 16) if isinstance(word, str) else int(word))


class Catalog:
    def __init__(self, path, firmware_dir):
        with open(path, "r", encoding="utf-8") as f:
            data = json.load(f)
        self.firmware_dir = firmware_dir or os.path.dirname(os.path.abspath(path))
        self.devices = {}
        for device in data.get("devices", []):
            self.devices[norm_serial(device["serial"])] = device
        self.recovery = {}
        for entry in data.get("recovery", []):
            key = " ".join(norm_word(w) for w in entry["fingerprint"])
            self.recovery[key] = entry

    def device(self, serial):
        try:
            return self.devices.get(norm_serial(serial))
        except ValueError:
            return None

    def firmware(self, device, build):
        for entry in device.get("builds", []):
            if str(entry["build"]) == str(build):
                path = os.path.join(self.firmware_dir, entry["file"])
                with open(path, "rb") as f:
                    return f.read()
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "VirtualUpdateServer/1.0"

    def log_message(self, fmt, *args):  # request lines are printed by do_GET
        pass

    def say(self, line):
        with self.server.print_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def answer(self, status, body):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        rate = self.server.options.trickle if self.faulty else 0
        if rate <= 0:
            self.wfile.write(data)
            return
        # A server that keeps the connection alive but hardly moves: a byte at a time.
        self.wfile.flush()
        try:
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(1.0 / rate)
        except OSError:
            pass

    def do_GET(self):
        self.say("request: " + self.requestline)
        opts = self.server.options
        url = urllib.parse.urlsplit(self.path)
        # The client sends values unchanged; parse_qs would turn %20 into a space, which is
        # what the fingerprint's separators mean.
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        params = {k: v[0] for k, v in query.items()}
        op = params.get("op", "")
        faulty = not opts.fault_op or op in opts.fault_op
        self.faulty = faulty

        if faulty and opts.slow > 0:
            time.sleep(opts.slow)
        if faulty and opts.close:
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        if url.path != "/cgi/u":
            self.answer(404, "not found\n")
            return
        if faulty and opts.http_error:
            self.answer(opts.http_error, "error injected\n")
            return
        if faulty and opts.bad_status:
            self.answer(200, "error injected\n")
            return
        if faulty and opts.empty_answer:
            self.answer(200, "")
            return
        self.answer(200, self.reply(op, params, faulty))

    def reply(self, op, params, faulty):
        catalog = self.server.catalog
        opts = self.server.options
        if op == "hi":
            return "ok\n"
        if op == "fix":
            words = params.get("fp", "").split(" ")
            try:
                key = " ".join(norm_word(w) for w in words)
            except ValueError:
                return "error bad fingerprint\n"
            entry = catalog.recovery.get(key)
            if not entry:
                return "error unknown fingerprint\n"
            return "ok\n%s\n%s\n" % (norm_serial(entry["serial"]), entry["build"])
        if op not in OPERATIONS:
            return "error unknown operation\n"
        device = catalog.device(params.get("sn", ""))
        if device is None:
            return "error unknown device\n"
        if op == "qu":
            return "ok\n%s\n%s\n" % (device["latest"], device.get("firmware_id", ""))
        if op == "builds":
            lines = ["%s;%s" % (b["build"], b["version"]) for b in device.get("builds", [])
                     if b.get("listed", True)]
            return "ok\n" + "".join(line + "\n" for line in lines)
        # op == "bird"
        if params.get("fw", "") != device.get("firmware_id", ""):
            return "error unknown firmware\n"
        if faulty and opts.empty_payload:
            return "ok\n\n"
        if faulty and opts.undecodable_payload:
            return "ok\nthis is not base64!\n"
        try:
            data = catalog.firmware(device, params.get("bld", ""))
        except OSError as e:
            return "error firmware file unavailable: %s\n" % e
        if data is None:
            return "error unknown build\n"
        if faulty and opts.text_payload:
            data = b"Service temporarily unavailable, please try again later.\n"
        if faulty and opts.half_payload:
            data = data[:len(data) // 2]
        return "ok\n" + base64.b64encode(data).decode("ascii") + "\n"


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(
        description="Virtual update server (HTTP or HTTPS on 127.0.0.1).",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=__doc__)
    parser.add_argument("--catalog", required=True, help="catalog JSON file")
    parser.add_argument("--firmware-dir", help="folder of the firmware files "
                        "(default: the catalog's folder)")
    parser.add_argument("--port", type=int, default=0, help="TCP port (0: a free one)")
    parser.add_argument("--cert", help="PEM certificate chain: serve HTTPS")
    parser.add_argument("--key", help="PEM private key of --cert")
    parser.add_argument("--fault-op", action="append", choices=OPERATIONS,
                        help="operation the faults apply to (repeatable; default all)")
    parser.add_argument("--http-error", type=int, default=0, metavar="CODE")
    parser.add_argument("--bad-status", action="store_true")
    parser.add_argument("--empty-answer", action="store_true")
    parser.add_argument("--empty-payload", action="store_true")
    parser.add_argument("--undecodable-payload", action="store_true")
    parser.add_argument("--text-payload", action="store_true")
    parser.add_argument("--half-payload", action="store_true")
    parser.add_argument("--slow", type=float, default=0.0, metavar="SECONDS")
    parser.add_argument("--trickle", type=float, default=0.0, metavar="BYTES")
    parser.add_argument("--close", action="store_true")
    opts = parser.parse_args()
    if bool(opts.cert) != bool(opts.key):
        parser.error("--cert and --key go together")

    server = Server(("127.0.0.1", opts.port), Handler)
    server.catalog = Catalog(opts.catalog, opts.firmware_dir)
    server.options = opts
    server.print_lock = threading.Lock()
    if opts.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(opts.cert, opts.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port: %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
