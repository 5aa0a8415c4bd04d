"""ASGI middleware of the service: the request body limit and the access log.

Both are plain ASGI so that they see every request, also those the routes
refuse, and cost one function call when nothing is wrong.
"""
from __future__ import annotations

import json
import logging
import time
from typing import Any, Awaitable, Callable

Scope = dict[str, Any]
Message = dict[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]

access_logger = logging.getLogger("tarnwik.access")


async def _send_json(send: Send, status: int, body: Any) -> None:
    data = json.dumps(body).encode()
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(data)).encode()),
                            (b"connection", b"close")]})
    await send({"type": "http.response.body", "body": data})


class BodyLimit:
    """Refuses a request body larger than `limit` bytes with 413, before it
    is read when Content-Length says so, otherwise as soon as the bytes
    received pass the limit (a chunked upload is never held whole)."""

    def __init__(self, app: ASGIApp, limit: int):
        self.app = app
        self.limit = limit

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        message = {"detail": f"request body larger than {self.limit} bytes"}
        for name, value in scope.get("headers", ()):
            if name == b"content-length":
                try:
                    declared = int(value)
                except ValueError:
                    declared = 0
                if declared > self.limit:
                    await _send_json(send, 413, message)
                    return
        received = 0
        started = refused = False

        async def limited_receive() -> Message:
            # Past the limit the client is answered at once, and the app is
            # told the client has gone, so it stops reading and its own
            # answer is dropped.
            nonlocal received, refused
            if refused:
                return {"type": "http.disconnect"}
            m = await receive()
            if m["type"] == "http.request":
                received += len(m.get("body", b""))
                if received > self.limit:
                    refused = True
                    if not started:
                        await _send_json(send, 413, message)
                    return {"type": "http.disconnect"}
            return m

        async def tracking_send(m: Message) -> None:
            nonlocal started
            if refused:
                return
            if m["type"] == "http.response.start":
                started = True
            await send(m)

        await self.app(scope, limited_receive, tracking_send)


class AccessLog:
    """One line per request on the "tarnwik.access" logger: client, method,
    path with query, status, response bytes and milliseconds taken."""

    def __init__(self, app: ASGIApp):
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http" or not access_logger.isEnabledFor(logging.INFO):
            await self.app(scope, receive, send)
            return
        start = time.perf_counter()
        status = 500  # what the client sees if the app fails before answering
        size = 0

        async def logging_send(m: Message) -> None:
            nonlocal status, size
            if m["type"] == "http.response.start":
                status = m["status"]
            elif m["type"] == "http.response.body":
                size += len(m.get("body", b""))
            await send(m)

        try:
            await self.app(scope, receive, logging_send)
        finally:
            client = scope.get("client")
            who = f"{client[0]}:{client[1]}" if client else "-"
            target = scope.get("raw_path", b"").decode("latin-1") or scope.get("path", "")
            if scope.get("query_string"):
                target += "?" + scope["query_string"].decode("latin-1")
            access_logger.info('%s "%s %s" %d %d %.1fms', who, scope.get("method", "-"), target, status, size,
                               (time.perf_counter() - start) * 1000)
