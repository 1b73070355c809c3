"""A stand-in for the release side of the Quorvel Cloud HTTP API, served over
TLS from the test authority: the files of agent releases under
/api/v3/agent-releases/<version>/<name>, the download completion, and (for the
update process's health probe) the local identity route of the new agent.

Run in-process: ReleaseDouble(cert, key).start() serves on its own event-loop
thread. Tests put files in `files` ({(version, name): bytes}), choose a
`behaviour` per file name, and read `requests`.

`identity_oversized` lists how the next identity answers are padded past
what the update process accepts: "normal" (with Content-Length) or "chunked".

Behaviours of a file:
  "normal"    200 with Content-Length
  "chunked"   200 without a length (chunked transfer encoding)
  "truncate"  a Content-Length 100 bytes larger than the body, then the connection closes
  "stall"     the status line and headers, then nothing until the client gives up
  "redirect"  302 to the same URL
"""
import asyncio
import json

from aiohttp import web

from .tls_app import ThreadedTlsApp


class RecordedRequest:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # {lower-case name: value}
        self.body = body


class ReleaseDouble(ThreadedTlsApp):
    name = "release double"

    def __init__(self, cert_file, key_file, host="127.0.0.1"):
        super().__init__(cert_file, key_file, host)
        self.files = {}
        self.behaviour = {}
        self.requests = []
        self.completion_status = 200
        self.identity_version = None  # None: the identity route answers 503
        self.identity_oversized = []

    def downloads(self):
        return [r for r in self.requests if r.path.startswith("/api/v3/agent-releases/")]

    def completions(self):
        return [r for r in self.requests if r.path == "/api/v3/agent-downloads/complete"]

    def make_app(self):
        app = web.Application()
        app.router.add_get("/api/v3/agent-releases/{version}/{name}", self._release_file)
        app.router.add_post("/api/v3/agent-downloads/complete", self._complete)
        app.router.add_get("/local/v3/identity", self._identity)
        return app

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
        answer = {"agent": self.identity_version, "protocol": 3}
        if not self.identity_oversized:
            return web.Response(text=json.dumps(answer), content_type="application/json")
        behaviour = self.identity_oversized.pop(0)
        body = json.dumps({**answer, "padding": "x" * 200000}).encode()
        if behaviour == "normal":
            return web.Response(body=body, content_type="application/json")
        response = web.StreamResponse(status=200, headers={"Content-Type": "application/json"})
        response.enable_chunked_encoding()
        await response.prepare(request)
        try:
            for start in range(0, len(body), 16384):
                await response.write(body[start:start + 16384])
            await response.write_eof()
        except ConnectionError:
            pass  # the update process stopped reading
        return response
