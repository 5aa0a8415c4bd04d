"""Runs the application with uvicorn on a socket of our own, so that port 0
(any free port) can be used and the address actually bound is announced."""
from __future__ import annotations

import logging
import signal
import socket
import sys
from typing import Any, TextIO

import uvicorn

from tarnwik_serve.app import Limits, create_app


class CannotListen(Exception):
    """The address cannot be listened on (taken, not local, not an address);
    the message says why."""


def _bind(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host, port))
    except OSError as e:
        sock.close()
        raise CannotListen(f"cannot listen on {host}:{port}: {e.strerror or e}") from None
    # Linux hands TCP_NODELAY on to the accepted connections; without it a
    # response written in two pieces (head, body) waits for the client's
    # delayed ACK, some 40 ms per request on a keep-alive connection.
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.listen(2048)
    sock.set_inheritable(True)
    return sock


def _log_to(stream: TextIO, access_log: bool) -> None:
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter("%(asctime)s %(message)s"))
    logger = logging.getLogger("tarnwik.access")
    logger.handlers[:] = [handler]
    logger.propagate = False
    logger.setLevel(logging.INFO if access_log else logging.WARNING)


def serve(geocoder: Any, *, sheet: str, poi: str | None = None, host: str = "127.0.0.1", port: int = 8080,
          limits: Limits = Limits(), threads: int | None = None, access_log: bool = True,
          version: str = "unknown", err: TextIO = sys.stderr) -> None:
    """Serves until interrupted (SIGINT or SIGTERM: uvicorn finishes the
    requests in flight, then returns)."""
    app = create_app(geocoder, sheet=sheet, poi=poi, limits=limits, threads=threads, version=version)
    sock = _bind(host, port)
    bound_host, bound_port = sock.getsockname()[:2]
    shown = f"[{bound_host}]" if ":" in bound_host else bound_host
    _log_to(err, access_log)
    config = uvicorn.Config(app, log_level="warning", access_log=False, server_header=False,
                            timeout_graceful_shutdown=10)
    err.write(f"tarnwik serve: {sheet} on http://{shown}:{bound_port}\n")
    err.flush()
    # uvicorn stops gracefully on SIGINT and SIGTERM, then raises the signal
    # again for the handler it found; a stop asked for is a clean exit here.
    previous = {sig: signal.signal(sig, _stopped) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        uvicorn.Server(config).run(sockets=[sock])
    finally:
        sock.close()
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    err.write("tarnwik serve: stopped\n")
    err.flush()


def _stopped(signum, frame) -> None:
    pass
