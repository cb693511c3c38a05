#!/usr/bin/env python3
"""The maker's patch service and content servers, played on 127.0.0.1 for the tests and for trying the
agent by hand (Python 3 standard library only).

One HTTP server on a free loopback port (or the one given) answers:
  POST /patch (any path in patch_paths)  a version document: every request record whose (program,
                                         component) has a scripted value is answered with it, in the
                                         order asked; queued replies (queue_posts) come first, one per
                                         POST, for failures and hand-made documents.
  POST /_control/script                  a script (below) loaded over what is served: its records
                                         replace those of the same (program, component)
  GET <path>                             a file added with add_file and the helpers below (blobs,
                                         configuration XML, torrents, priority files, manifests), each
                                         stored under a name that carries its true MD5; else 404.
Every request is recorded with its exact bytes (requests, posts()), so a test compares what the agent
sent.

The agent finds the service through its settings (settings_xml()): "patch_host" localhost and
"patch_port" the service's port give regional patch URLs "http://<region>.localhost:<port>/patch",
which the agent's HTTP client sends to 127.0.0.1.

By hand:
    python3 tests/patch_service.py --port 8119 --script script.json
prints the URLs and serves until interrupted. A script file is JSON:
    {"records": [["Rero", "cdn", "127.0.0.1:8119"], ["m3", "enUS", "<cfg URL>;<MD5>;<MD5>;15"]],
     "files": {"/blobs/readme.txt": "text"}, "binary_files": {"/cdn/x.torrent": "<base64 of its bytes>"}}
"""
import argparse
import base64
import hashlib
import json
import threading
import xml.etree.ElementTree as ElementTree
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape, quoteattr


CONTROL_SCRIPT = "/_control/script"


def md5_hex(data):
    """The upper-case hexadecimal MD5 of bytes or text, as names and answers carry it."""
    if isinstance(data, str):
        data = data.encode()
    return hashlib.md5(data).hexdigest().upper()


def as_bytes(data):
    return data.encode() if isinstance(data, str) else bytes(data)


class Request:
    """One request the service received."""

    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body

    def __repr__(self):
        return "Request(%s %s, %d bytes)" % (self.method, self.path, len(self.body))


def answer_record(program, component, value, version="1"):
    """One answer record, attributes in the order the service writes them."""
    return "<record program=%s component=%s version=%s>%s</record>" % (
        quoteattr(program), quoteattr(component), quoteattr(version), escape(value))


def answer_document(records, program="Rero"):
    """A whole answer document around answer record texts."""
    return "<version program=%s>%s</version>" % (quoteattr(program), "".join(records))


def config_xml(product, servers=(), thresholds=(), settings=(), priority_files=(), other_products=()):
    """A patch configuration XML: servers [(id, url)], thresholds [(speed, red, yellow)], settings
    [(name, value)] inside the product's "version" element, priority files [(product, type, url)] beside
    it; other_products get a "version" element each with one server of their own."""
    parts = ["<config>"]
    for other in other_products:
        parts.append('<version product=%s><server id="elsewhere" url="http://elsewhere/"/></version>'
                     % quoteattr(other))
    parts.append("<version product=%s>" % quoteattr(product))
    parts += ["<server id=%s url=%s/>" % (quoteattr(i), quoteattr(u)) for i, u in servers]
    parts += ['<threshold speed="%d" red="%d" yellow="%d"/>' % t for t in thresholds]
    parts += ["<setting name=%s value=%s/>" % (quoteattr(n), quoteattr(v)) for n, v in settings]
    parts.append("</version>")
    parts += ["<priorityfile product=%s type=%s url=%s/>" % (quoteattr(p), quoteattr(t), quoteattr(u))
              for p, t, u in priority_files]
    parts.append("</config>")
    return "".join(parts)


class PatchService:
    def __init__(self, port=0, patch_paths=("/patch",)):
        self.patch_paths = set(patch_paths)
        self.records = {}
        self.queued = []
        self.files = {}
        self.requests = []
        self.on_request = None  # called with each Request as it arrives
        self.lock = threading.Lock()
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                service._serve(self, "GET", b"")

            def do_HEAD(self):
                service._serve(self, "HEAD", b"")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                service._serve(self, "POST", self.rfile.read(length))

        self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, name="patch service", daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    # ---- Addresses -----------------------------------------------------------------------------------
    @property
    def host(self):
        """The content server host as the cdn answers name it."""
        return "127.0.0.1:%d" % self.port

    def url(self, path=""):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def patch_url(self, region="us"):
        """The agent's regional patch URL for the region word, with the settings of settings_xml()."""
        return "http://%s.localhost:%d/patch" % (region, self.port)

    def settings(self):
        return [("patch_host", "localhost"), ("patch_port", str(self.port))]

    def settings_xml(self, extra=()):
        """setting elements that point an agent at this service (for its Settings.xml)."""
        return "".join('<setting name=%s value=%s/>\n' % (quoteattr(n), quoteattr(v))
                       for n, v in list(self.settings()) + list(extra))

    # ---- Version answers -----------------------------------------------------------------------------
    def answer(self, program, component, value):
        """The value answered for (program, component) from now on; None stops answering it."""
        with self.lock:
            if value is None:
                self.records.pop((program, component), None)
            else:
                self.records[(program, component)] = value

    def load_script(self, script):
        """A script's records and files (the --script file's JSON, as an object)."""
        for program, component, value in script.get("records", []):
            self.answer(program, component, value)
        for path, text in script.get("files", {}).items():
            self.add_file(path, text)
        for path, text in script.get("binary_files", {}).items():
            self.add_file(path, base64.b64decode(text))

    def queue_posts(self, *replies):
        """Replies for the next version POSTs, one each, before the scripted records: an int is an HTTP
        status with an empty body, a text or bytes a whole answer document with status 200."""
        with self.lock:
            self.queued.extend(replies)

    def version_answer(self, document):
        """The answer of the scripted records to a request document (bytes)."""
        try:
            root = ElementTree.fromstring(document)
        except ElementTree.ParseError:
            return None
        records = []
        with self.lock:
            for record in root.iter("record"):
                key = (record.get("program", ""), record.get("component", ""))
                if key in self.records:
                    records.append(answer_record(key[0], key[1], self.records[key], record.get("version", "")))
        return answer_document(records, root.get("program", "")).encode()

    # ---- Files ---------------------------------------------------------------------------------------
    def add_file(self, path, data):
        with self.lock:
            self.files[path] = as_bytes(data)
        return path

    def add_named(self, folder, prefix, suffix, data, digest=None):
        """data under folder/prefix<MD5>suffix (digest: another MD5 text for the name, for a lying
        server); answers the path."""
        return self.add_file("%s/%s%s%s" % (folder.rstrip("/"), prefix, digest or md5_hex(data), suffix), data)

    def add_blobs(self, program, install, game, folder="/blobs", install_digest=None, game_digest=None):
        """The install and game blobs (texts, or objects written as JSON) and the blob record's answer
        "<base URL>;<install MD5>;<game MD5>"; the digests may be given to name what the bytes are not."""
        texts = [json.dumps(b) if not isinstance(b, (str, bytes)) else b for b in (install, game)]
        digests = [install_digest or md5_hex(texts[0]), game_digest or md5_hex(texts[1])]
        for kind, text, digest in zip(("install", "game"), texts, digests):
            self.add_file("%s/%s_%s_%s.blob" % (folder, program.lower(), kind, digest), text)
        self.answer(program, "blob", "%s;%s;%s" % (self.url(folder), digests[0], digests[1]))
        return digests

    def serve_cdn(self):
        """The service as the one content server of the cdn answer."""
        self.answer("Rero", "cdn", self.host)

    def add_config(self, product, locale, build, xml, torrent=b"", mfil=b"", folder="/config"):
        """A product's configuration XML under its MD5, its torrent and partial manifest under
        "<product lc>-<build>-<MD5>" names below each server URL of the XML that points here, and the
        on-demand answer "<config URL>;<torrent MD5>;<manifest MD5>;<build>" for (product, locale).
        Answers the configuration URL."""
        path = self.add_named(folder, product.lower() + "-config-", ".xml", xml)
        stem = "%s-%d-" % (product.lower(), build)
        try:
            root = ElementTree.fromstring(xml)
        except ElementTree.ParseError:
            root = ElementTree.Element("config")  # a malformed document names no servers
        for version in root.iter("version"):
            if version.get("product") != product:
                continue
            for server in version.iter("server"):
                base = server.get("url", "")
                if base.startswith(self.url()):
                    base = base[len(self.url()):].rstrip("/")
                    self.add_named(base, stem, ".torrent", torrent)
                    self.add_named(base, stem, ".mfil", mfil)
        self.answer(product, locale, "%s;%s;%s;%d" % (self.url(path), md5_hex(torrent), md5_hex(mfil), build))
        return self.url(path)

    # ---- What was asked ------------------------------------------------------------------------------
    def posts(self):
        with self.lock:
            return [r.body for r in self.requests if r.method == "POST"]

    def gets(self, path=None):
        with self.lock:
            return [r.path for r in self.requests if r.method == "GET" and (path is None or r.path == path)]

    def clear_requests(self):
        with self.lock:
            self.requests = []

    # ---- Serving -------------------------------------------------------------------------------------
    def _serve(self, handler, method, body):
        request = Request(method, handler.path, dict(handler.headers.items()), body)
        if self.on_request is not None:
            self.on_request(request)
        with self.lock:
            self.requests.append(request)
            queued = self.queued.pop(0) if method == "POST" and self.queued else None
            data = self.files.get(handler.path)
        status, payload = 404, b""
        if method == "POST" and handler.path == CONTROL_SCRIPT:
            try:
                self.load_script(json.loads(body))
                status = 200
            except (ValueError, TypeError, AttributeError):
                status = 400
        elif method == "POST" and handler.path in self.patch_paths:
            if isinstance(queued, int):
                status = queued
            elif queued is not None:
                status, payload = 200, as_bytes(queued)
            else:
                answer = self.version_answer(body)
                status, payload = (200, answer) if answer is not None else (400, b"")
        elif data is not None:
            status, payload = 200, data
        handler.send_response(status)
        handler.send_header("Content-Type", "text/xml" if method == "POST" else "application/octet-stream")
        handler.send_header("Content-Length", str(len(payload)))
        handler.end_headers()
        if method != "HEAD":
            handler.wfile.write(payload)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--script", help="a JSON file of records and files")
    arguments = parser.parse_args()
    service = PatchService(arguments.port)
    service.on_request = lambda request: print("%s %s %r" % (request.method, request.path, request.body[:200]),
                                               flush=True)
    if arguments.script:
        with open(arguments.script) as f:
            service.load_script(json.load(f))
    print("patch service on %s (agent settings: patch_host localhost, patch_port %d; regional URL %s)"
          % (service.url("/patch"), service.port, service.patch_url("us")), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    service.close()


if __name__ == "__main__":
    main()
