"""An aiohttp application served over TLS from the test authority on its own
event-loop thread: the machinery the HTTP doubles share."""
import asyncio
import ssl
import threading

from aiohttp import web


class ThreadedTlsApp:
    """Subclasses build their application in `make_app` and may act once it
    listens (`on_started`, on the loop) and before it stops (`on_stopping`,
    from the caller's thread)."""

    name = "double"

    def __init__(self, cert_file, key_file, host="127.0.0.1", port=0):
        self.cert_file = str(cert_file)
        self.key_file = str(key_file)
        self.host = host
        self.port = port
        self._loop = None
        self._runner = None
        self._thread = None
        self._ssl_context = None

    @property
    def base_url(self):
        return f"https://localhost:{self.port}"

    def make_app(self):
        raise NotImplementedError

    async def on_started(self):
        pass

    def on_stopping(self):
        pass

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
            raise RuntimeError(f"{self.name} did not start")
        return self

    async def _start(self):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(self.cert_file, self.key_file)
        self._ssl_context = context
        self._runner = web.AppRunner(self.make_app(), access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.host, self.port, ssl_context=context)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        await self.on_started()

    def use_certificate(self, cert_file, key_file):
        """Serves another certificate from the next TLS handshake on."""
        self.cert_file, self.key_file = str(cert_file), str(key_file)
        self._ssl_context.load_cert_chain(self.cert_file, self.key_file)

    def stop(self):
        if self._loop is None:
            return
        self.on_stopping()
        future = asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop)
        future.result(15)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(15)
        self._loop = None
