"""`tarnwik serve`: geocoding over HTTP from one sheet.

`create_app` builds the ASGI application around an opened Geocoder; `serve`
runs it with uvicorn. Needs the "serve" extra (`pip install 'tarnwik[serve]'`).
"""
from __future__ import annotations

from tarnwik_serve.app import Limits, create_app
from tarnwik_serve.server import CannotListen, serve

__all__ = ["CannotListen", "Limits", "create_app", "serve"]
