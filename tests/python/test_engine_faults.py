"""An exception thrown inside the engine (an allocation that fails, a stray
C++ exception) becomes a Python exception at every entry point, and never
terminates the interpreter; the Geocoder stays usable afterwards.

The test build (TARNWIK_TESTS) compiles in a switch that makes one call site
throw on demand (TARNWIK_INJECT_FAULT=SITE:KIND, src/py/fault.hpp). Each case
runs in a child interpreter, so a fault that escapes shows up as that
child's abort rather than taking the test run down. A module built without
the switch (a release build) skips these tests.
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tarnwik

HOOKED = b"TARNWIK_INJECT_FAULT" in Path(tarnwik.__file__).read_bytes()
pytestmark = pytest.mark.skipif(not HOOKED, reason="module built without the test build's fault switch")

# Opens the sheet, makes the call named by argv[2] with the fault armed,
# then the same call unarmed; prints what happened as JSON.
CHILD = textwrap.dedent("""
    import json, os, sys
    import tarnwik

    sheet, site = sys.argv[1], sys.argv[2]
    armed = os.environ.pop("ARMED")

    def call(g):
        if site == "open":
            return tarnwik.Geocoder(sheet)
        if site == "geocode":
            return g.geocode("rue de la paix 1", 2)
        if site == "geocode_many":
            return g.geocode_many(["rue de la paix 1"] * 3000, 1)
        return g.reverse(45.0, 1.0, 2)

    g = None if site == "open" else tarnwik.Geocoder(sheet)
    os.environ["TARNWIK_INJECT_FAULT"] = armed
    try:
        call(g)
        outcome = None
    except BaseException as e:
        outcome = [type(e).__name__, str(e)]
    del os.environ["TARNWIK_INJECT_FAULT"]
    after = call(g if g is not None else None)
    print(json.dumps({"outcome": outcome, "after": type(after).__name__}))
""")

KINDS = {
    "bad_alloc": ("MemoryError", ""),
    "runtime_error": ("RuntimeError", "injected fault"),
    "other": ("RuntimeError", "unknown failure in the geocoding engine"),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("site", ["open", "geocode", "geocode_many", "reverse"])
def test_an_engine_exception_becomes_a_python_exception(address_sheet, site, kind):
    env = {**os.environ, "ARMED": f"{site}:{kind}", "TARNWIK_THREADS": "2"}
    done = subprocess.run([sys.executable, "-c", CHILD, address_sheet, site], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.returncode == 0, f"the interpreter died ({done.returncode}):\n{done.stderr}"
    result = json.loads(done.stdout)
    assert result["outcome"] == list(KINDS[kind])
    assert result["after"] == ("Geocoder" if site == "open" else "list")

