"""A stand-in for the release side of the Quorvel Cloud HTTP API, served over
TLS from the test authority: the files of agent releases under
/api/v3/agent-releases/<version>/<name>, the download completion, and (for the
update process's health probe) the local identity route of the new agent.

Run in-process: ReleaseDouble(cert, key).start() serves on its own event-loop
thread. Tests put files in `files` ({(version, name): bytes}), choose a
`behaviour` per file name, and read `requests`.

Behaviours of a file:
  "normal"    200 with Content-Length
  "chunked"   200 without a length (chunked transfer encoding)
  "truncate"  a Content-Length 100 bytes larger than the body, then the connection closes
  "stall"     the status line and headers, then nothing until the client gives up
  "redirect"  302 to the same URL
"""
import asyncio
import json
import ssl
import threading

from aiohttp import web


class RecordedRequest:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # {lower-case name: value}
        self.body = body


class ReleaseDouble:
    def __init__(self, cert_file, key_file, host="127.0.0.1"):
        self.cert_file = str(cert_file)
        self.key_file = str(key_file)
        self.host = host
        self.port = 0
        self.files = {}
        self.behaviour = {}
        self.requests = []
        self.completion_status = 200
        self.identity_version = None  # None: the identity route answers 503
        self._loop = None
        self._runner = None
        self._thread = None

    @property
    def base_url(self):
        return f"https://localhost:{self.port}"

    def downloads(self):
        return [r for r in self.requests if r.path.startswith("/api/v3/agent-releases/")]

    def completions(self):
        return [r for r in self.requests if r.path == "/api/v3/agent-downloads/complete"]

    def start(self):
        ready = threading.Event()

        def run():
            self._loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self._loop)
            self._loop.run_until_complete(self._start())
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        if not ready.wait(15):
            raise RuntimeError("release double did not start")
        return self

    async def _start(self):
        app = web.Application()
        app.router.add_get("/api/v3/agent-releases/{version}/{name}", self._release_file)
        app.router.add_post("/api/v3/agent-downloads/complete", self._complete)
        app.router.add_get("/local/v3/identity", self._identity)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(self.cert_file, self.key_file)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.host, self.port, ssl_context=context)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    def stop(self):
        if self._loop is None:
            return
        future = asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop)
        future.result(15)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(15)
        self._loop = None

    async def _record(self, request):
        body = await request.read()
        self.requests.append(RecordedRequest(
            request.method, request.path, {k.lower(): v for k, v in request.headers.items()}, body))

    async def _release_file(self, request):
        await self._record(request)
        key = (request.match_info["version"], request.match_info["name"])
        if key not in self.files:
            return web.json_response({"detail": "Not found"}, status=404)
        data = self.files[key]
        behaviour = self.behaviour.get(key[1], "normal")
        if behaviour == "redirect":
            raise web.HTTPFound(str(request.url))
        if behaviour == "normal":
            return web.Response(body=data, content_type="application/octet-stream")
        response = web.StreamResponse(status=200, headers={"Content-Type": "application/octet-stream"})
        if behaviour == "truncate":
            response.content_length = len(data) + 100
        elif behaviour == "chunked":
            response.enable_chunked_encoding()
        await response.prepare(request)
        if behaviour == "stall":
            while request.transport is not None and not request.transport.is_closing():
                await asyncio.sleep(0.2)
            return response
        for start in range(0, len(data), 16384):
            await response.write(data[start:start + 16384])
        if behaviour == "truncate":
            request.transport.close()
            return response
        await response.write_eof()
        return response

    async def _complete(self, request):
        await self._record(request)
        return web.json_response({"ok": self.completion_status < 400}, status=self.completion_status)

    async def _identity(self, request):
        await self._record(request)
        if self.identity_version is None:
            return web.json_response({"detail": "starting"}, status=503)
        return web.Response(text=json.dumps({"agent": self.identity_version, "protocol": 3}),
                            content_type="application/json")
