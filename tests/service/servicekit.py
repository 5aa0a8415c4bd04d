"""Helpers of the service tests: `tarnwik serve` as its users run it, in a
child process on a free loopback port, over sheets built with the installed
`tarnwik-sheet`."""
from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

TOOL = shutil.which("tarnwik-sheet")
REPO = Path(__file__).resolve().parents[2]
SHARED_DATA = REPO.parent / "shared" / "data"
DEMO_CSV = REPO / "examples" / "demo-addresses.csv"
DEMO_REGIONS = REPO / "examples" / "demo-regions.geojson"
CLI = [sys.executable, "-m", "tarnwik_cli"]

ANNOUNCE = re.compile(r"^tarnwik serve: .* on (http://\S+)$", re.M)


def need_service() -> None:
    """Skips the calling test module when the service's packages (the serve
    extra) are not installed."""
    for name in ("fastapi", "uvicorn", "multipart"):
        pytest.importorskip(name, reason="the service's packages are not installed (the serve extra)")


def build_sheet(out: Path, country: str, *inputs: Path, extra: tuple[str, ...] = ()) -> str:
    if TOOL is None:
        pytest.skip("tarnwik-sheet is not on PATH")
    subprocess.run([TOOL, "build", "-o", str(out), "--country", country, *extra, *map(str, inputs)],
                   check=True, capture_output=True)
    return str(out)


def data_file(rel: str) -> Path:
    path = SHARED_DATA / rel
    if not path.exists():
        pytest.skip(f"the shared data file {rel} is absent")
    return path


@dataclass
class Service:
    url: str
    proc: subprocess.Popen
    log: Path
    sheet: str

    def log_text(self) -> str:
        return self.log.read_text(encoding="utf-8", errors="replace")

    def wait_for_log(self, pattern: str, timeout: float = 10) -> str:
        """The log once a line matches `pattern` (access lines are written
        after the answer has gone out)."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.log_text()
            if re.search(pattern, text, re.M) or time.monotonic() > deadline:
                return text
            time.sleep(0.05)

    def stop(self) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def start_service(sheet: str, log: Path, *args: str, env: dict | None = None) -> Service:
    """Starts `tarnwik serve SHEET --port 0 ARGS` and waits until it says
    where it listens."""
    with open(log, "wb") as err:
        proc = subprocess.Popen([*CLI, "serve", sheet, "--host", "127.0.0.1", "--port", "0", *args],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                env={**os.environ, **(env or {})})
    deadline = time.monotonic() + 60
    while True:
        text = log.read_text(encoding="utf-8", errors="replace")
        found = ANNOUNCE.search(text)
        if found:
            return Service(found.group(1), proc, log, sheet)
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            raise AssertionError(f"the service did not start:\n{text}")
        time.sleep(0.05)
