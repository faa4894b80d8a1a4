#!/usr/bin/python3
"""A stand-in portal for sonarc (Debian's websockets 10.4), on 127.0.0.1.

usage: portal_sim.py WS_PORT CONTROL_PORT [--tls CERT KEY [--client-ca CA]]
                     [--api-version N] [--api-key KEY] [--record FILE]
                     [--assets-dir DIR]

Ports of 0 pick free ones. Prints "PORT <ws> CONTROL <ctl>" once listening and
"connect <path>" per connection; stops on SIGTERM. Every received message is
recorded as one JSON line {"time", "path", "message"} (in FILE when given).

It answers ANNOUNCE with result OK, the configured apiVersion and data.apiKey,
every other device REQUEST with result OK and the request's id, operation and
apiVersion. Control (JSON bodies) on the control port:
  POST /request   {operation, data, apiVersion?, id?, timeoutMs?} -> the device's RESPONSE, 504 without one
                  within timeoutMs (5000 when not given)
  POST /raw       the body is sent to the device as it is
  POST /behaviour {withhold: [operations], withholdNth: {operation: [n, ...]}, error: [operations],
                   delayMs, apiVersion, apiKey, pingInterval (s, 0: none)}
                  withholdNth withholds the n-th requests (from 1) of an operation, counted from
                  when it is set; error answers an operation's requests with result ERROR
  POST /drop      closes the TCP connection; {"refuseMs": N} also refuses new ones for N ms
  GET  /received?operation=X   the recorded messages (all without operation)
  GET  /status    {connected, path, connections}
  POST /asset-behaviour {id, mode}: how the asset endpoint serves that id: ok,
                  404, 500, cut:N (the whole Content-Length, N bytes, close),
                  wrong (other bytes, same size), grow:N (N bytes too many),
                  redirect:URL
  GET  /downloads the asset endpoint's requests, each {path, headers}

The asset endpoint (plain GETs on the websocket's port) serves
/api/v2/device/asset/<id> and /api/v2/device/fallback-track/<id> from DIR's
asset/ and fallback-track/, 403 unless X-Sonarc-ApiKey is the ANNOUNCE key and
X-Sonarc-MacAddress the last connection's path (or the behaviour's "mac").
"""
import asyncio
import http
import json
import os
import signal
import ssl
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Imported once the arguments are read: --help and a usage error need no websockets.
websockets = None


class Portal:
    def __init__(self, api_version, api_key, record_file, assets_dir=None):
        self.loop = None
        self.assets_dir = assets_dir
        self.asset_modes = {}
        self.downloads = []
        self.behaviour = {"withhold": [], "withholdNth": {}, "error": [], "delayMs": 0,
                          "apiVersion": api_version, "apiKey": api_key, "pingInterval": 5}
        self.counts = {}
        self.ws = None
        self.path = None
        self.connections = 0
        self.refuse_until = 0.0
        self.received = []
        self.pending = {}
        self.lock = threading.Lock()
        self.record = open(record_file, "a", buffering=1) if record_file else sys.stdout

    # --- websocket side (event loop) ---

    async def refuse(self, path, headers):
        if time.monotonic() < self.refuse_until:
            return http.HTTPStatus.SERVICE_UNAVAILABLE, [], b"refused\n"
        for prefix, folder in (("/api/v2/device/asset/", "asset"), ("/api/v2/device/fallback-track/", "fallback-track")):
            if path.startswith(prefix):
                return self.serve_asset(path, headers, folder, urllib.parse.unquote(path[len(prefix):]))
        return None

    def serve_asset(self, path, headers, folder, asset_id):
        with self.lock:
            self.downloads.append({"path": path, "headers": {k: v for k, v in headers.raw_items()}})
        mac = self.behaviour.get("mac") or (self.path or "").rsplit("/", 1)[-1]
        if headers.get("X-Sonarc-ApiKey") != self.behaviour["apiKey"] or headers.get("X-Sonarc-MacAddress") != mac:
            return http.HTTPStatus.FORBIDDEN, [], b"forbidden\n"
        mode = self.asset_modes.get(asset_id, "ok")
        if mode.startswith("redirect:"):
            return http.HTTPStatus.FOUND, [("Location", mode[len("redirect:"):])], b""
        if mode in ("404", "500"):
            return http.HTTPStatus(int(mode)), [], b"no\n"
        file = os.path.join(self.assets_dir or ".", folder, asset_id)
        if "/" in asset_id or asset_id in (".", "..") or not os.path.isfile(file):
            return http.HTTPStatus.NOT_FOUND, [], b"not found\n"
        with open(file, "rb") as f:
            body = f.read()
        if mode == "wrong":
            return http.HTTPStatus.OK, [], bytes((b ^ 0x5A) for b in body)
        if mode.startswith("grow:"):
            return http.HTTPStatus.OK, [], body + b"g" * int(mode[len("grow:"):])
        if mode.startswith("cut:"):
            # websockets fills no Content-Length that is set: the length
            # promises the whole body, the connection closes after N bytes.
            return http.HTTPStatus.OK, [("Content-Length", str(len(body)))], body[:int(mode[len("cut:"):])]
        return http.HTTPStatus.OK, [], body

    async def handler(self, ws):
        self.ws, self.path = ws, ws.path
        self.connections += 1
        print("connect", ws.path, flush=True)
        pinger = asyncio.ensure_future(self.ping(ws))
        try:
            async for text in ws:
                self.on_message(ws, text)
        except websockets.ConnectionClosed:
            pass
        finally:
            pinger.cancel()
            if self.ws is ws:
                self.ws = None

    async def ping(self, ws):
        while True:
            interval = self.behaviour["pingInterval"]
            await asyncio.sleep(interval if interval > 0 else 0.5)
            if interval > 0:
                try:
                    await ws.ping()
                except websockets.ConnectionClosed:
                    return

    def on_message(self, ws, text):
        try:
            message = json.loads(text)
        except (ValueError, TypeError):
            message = text
        entry = {"time": time.time(), "path": ws.path, "message": message}
        with self.lock:
            self.received.append(entry)
        self.record.write(json.dumps(entry) + "\n")
        if not isinstance(message, dict):
            return
        if message.get("messageType") == "RESPONSE":
            future = self.pending.pop(message.get("id"), None)
            if future is not None and not future.done():
                future.set_result(message)
        elif message.get("messageType") == "REQUEST":
            operation = message.get("operation")
            with self.lock:
                self.counts[operation] = self.counts.get(operation, 0) + 1
                nth = self.counts[operation]
            if operation in self.behaviour["withhold"] or nth in self.behaviour["withholdNth"].get(operation, []):
                return
            asyncio.ensure_future(self.answer(ws, message))

    async def answer(self, ws, request):
        delay = self.behaviour["delayMs"]
        if delay > 0:
            await asyncio.sleep(delay / 1000)
        answer = {"apiVersion": request.get("apiVersion"), "id": request.get("id"), "messageType": "RESPONSE",
                  "operation": request.get("operation"), "response": {"result": "OK"}}
        if request.get("operation") in self.behaviour["error"]:
            answer["response"] = {"result": "ERROR", "code": "INVALID_VALUE", "message": "refused by the simulator"}
        if request.get("operation") == "ANNOUNCE":
            answer["apiVersion"] = self.behaviour["apiVersion"]
            answer["data"] = {"apiKey": self.behaviour["apiKey"]}
        try:
            await ws.send(json.dumps(answer))
        except websockets.ConnectionClosed:
            pass

    async def request(self, body):
        message_id = body.get("id", str(uuid.uuid4()))
        message = {"apiVersion": body.get("apiVersion", self.behaviour["apiVersion"]), "id": message_id,
                   "messageType": "REQUEST", "operation": body["operation"]}
        if body.get("data") is not None:
            message["data"] = body["data"]
        future = self.loop.create_future()
        self.pending[message_id] = future
        if not await self.send(json.dumps(message)):
            self.pending.pop(message_id, None)
            return 409, {"error": "no device connected"}
        try:
            return 200, await asyncio.wait_for(future, body.get("timeoutMs", 5000) / 1000)
        except asyncio.TimeoutError:
            self.pending.pop(message_id, None)
            return 504, {"error": "no answer", "id": message_id}

    async def raw(self, text):
        if not await self.send(text):
            return 409, {"error": "no device connected"}
        return 200, {"sent": len(text)}

    async def send(self, text):
        """False without a device, also when it goes during the send."""
        ws = self.ws
        if ws is None:
            return False
        try:
            await ws.send(text)
            return True
        except websockets.ConnectionClosed:
            return False

    async def drop(self, body):
        self.refuse_until = time.monotonic() + body.get("refuseMs", 0) / 1000
        ws = self.ws
        if ws is not None:
            ws.transport.abort()
        return 200, {"dropped": ws is not None}

    # --- control side (HTTP threads) ---

    def call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result()

    def status(self):
        return {"connected": self.ws is not None, "path": self.path, "connections": self.connections}

    def messages(self, operation):
        with self.lock:
            return [e for e in self.received
                    if operation is None or (isinstance(e["message"], dict)
                                             and e["message"].get("operation") == operation)]


def control_handler(portal):
    class Control(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            url = urllib.parse.urlparse(self.path)
            if url.path == "/status":
                self.reply(200, portal.status())
            elif url.path == "/downloads":
                with portal.lock:
                    self.reply(200, list(portal.downloads))
            elif url.path == "/received":
                operation = urllib.parse.parse_qs(url.query).get("operation", [None])[0]
                self.reply(200, portal.messages(operation))
            else:
                self.reply(404, {"error": "unknown path"})

        def do_POST(self):
            text = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode("utf-8", "replace")
            try:
                if self.path == "/raw":
                    self.reply(*portal.call(portal.raw(text)))
                    return
                body = json.loads(text) if text else {}
                if self.path == "/request":
                    self.reply(*portal.call(portal.request(body)))
                elif self.path == "/behaviour":
                    if "withholdNth" in body:
                        with portal.lock:
                            portal.counts = {}
                    portal.behaviour.update(body)
                    self.reply(200, portal.behaviour)
                elif self.path == "/asset-behaviour":
                    portal.asset_modes[body["id"]] = body["mode"]
                    self.reply(200, portal.asset_modes)
                elif self.path == "/drop":
                    self.reply(*portal.call(portal.drop(body)))
                else:
                    self.reply(404, {"error": "unknown path"})
            except (ValueError, KeyError, TypeError) as e:
                self.reply(400, {"error": str(e)})

    return Control


def option(args, name, count=1):
    """The `count` values after `name`, taken out of `args`; None without `name`."""
    if name not in args:
        return None
    i = args.index(name)
    values = args[i + 1:i + 1 + count]
    if len(values) < count or any(v.startswith("--") for v in values):
        usage_error(f"{name} takes {count} value{'s' if count > 1 else ''}")
    del args[i:i + 1 + count]
    return values


def usage_error(text):
    print(f"portal_sim.py: {text}", file=sys.stderr)
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    sys.exit(2)


def port_number(text):
    if not text.isdigit() or int(text) > 65535:
        usage_error(f"a port is a number from 0 to 65535, got: {text}")
    return int(text)


def tls_context(tls_files, client_ca):
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    try:
        tls.load_cert_chain(*tls_files)
        if client_ca:
            tls.load_verify_locations(client_ca[0])
            tls.verify_mode = ssl.CERT_REQUIRED
    except OSError as e:
        files = " ".join(tls_files + (client_ca or []))
        usage_error(f"--tls: cannot load {files}: {e.strerror or e}")
    return tls


def main():
    global websockets
    args = sys.argv[1:]
    if "-h" in args or "--help" in args:
        print(__doc__.split("\n", 1)[1].lstrip("\n"), end="")
        return 0
    tls_files = option(args, "--tls", 2)
    client_ca = option(args, "--client-ca")
    api_version = (option(args, "--api-version") or ["6"])[0]
    api_key = (option(args, "--api-key") or ["sim-api-key-0001"])[0]
    record = (option(args, "--record") or [None])[0]
    assets_dir = (option(args, "--assets-dir") or [None])[0]
    if len(args) != 2 or any(a.startswith("-") for a in args):
        usage_error("expected WS_PORT CONTROL_PORT and the options above, got: " + " ".join(args))
    ws_port, control_port = port_number(args[0]), port_number(args[1])
    if not api_version.lstrip("-").isdigit():
        usage_error(f"--api-version takes a whole number, got: {api_version}")
    if client_ca and not tls_files:
        usage_error("--client-ca needs --tls")
    tls = tls_context(tls_files, client_ca) if tls_files else None
    try:
        import websockets
    except ImportError as e:
        print(f"portal_sim.py: {e}: it needs the python3-websockets package", file=sys.stderr)
        return 1
    try:
        portal = Portal(int(api_version), api_key, record, assets_dir)
    except OSError as e:
        usage_error(f"--record: {e.strerror or e}: {record}")
    try:
        control = ThreadingHTTPServer(("127.0.0.1", control_port), control_handler(portal))
    except OSError as e:
        usage_error(f"cannot listen on 127.0.0.1:{control_port}: {e.strerror or e}")
    control.daemon_threads = True

    async def run():
        portal.loop = asyncio.get_running_loop()
        stop = portal.loop.create_future()
        portal.loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
        portal.loop.add_signal_handler(signal.SIGINT, stop.set_result, None)
        try:
            server = await websockets.serve(portal.handler, "127.0.0.1", ws_port, ssl=tls,
                                            process_request=portal.refuse, ping_interval=None, close_timeout=1,
                                            max_size=None)
        except OSError as e:
            return f"cannot listen on 127.0.0.1:{ws_port}: {os.strerror(e.errno) if e.errno else e}"
        threading.Thread(target=control.serve_forever, daemon=True).start()
        print("PORT", server.sockets[0].getsockname()[1], "CONTROL", control.server_address[1], flush=True)
        await stop
        server.close()
        await server.wait_closed()
        control.shutdown()
        return None

    failure = asyncio.run(run())
    if failure:
        control.server_close()
        usage_error(failure)
    return 0


if __name__ == "__main__":
    sys.exit(main())
