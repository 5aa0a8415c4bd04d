"""Fixtures of the tarnwik_dask tests: a sheet built from the real Alessandria
addresses, queries drawn from them (clean, reordered, misspelt, partial and
odd), and one real `distributed.LocalCluster` of two single-threaded worker
processes shared by every test of the session.

Skipped as a whole when the Dask extra, the sheet builder or the data is
absent.
"""
from __future__ import annotations

import csv
import logging
import random
import shutil
import subprocess
from pathlib import Path

import pytest

TOOL = shutil.which("tarnwik-sheet")
SHARED_DATA = Path(__file__).resolve().parents[2].parent / "shared" / "data"
ADDRESSES = SHARED_DATA / "it" / "alessandria.csv"
POSTCODES = SHARED_DATA / "it" / "postcodes.csv"


def pytest_collection_modifyitems(config, items):
    if TOOL is None:
        skip = pytest.mark.skip(reason="tarnwik-sheet is not on PATH")
    elif not ADDRESSES.exists():
        skip = pytest.mark.skip(reason=f"{ADDRESSES} is absent")
    else:
        return
    for item in items:
        item.add_marker(skip)


def address_rows() -> list[dict[str, str]]:
    with open(ADDRESSES, newline="", encoding="utf-8") as f:
        return [r for r in csv.DictReader(f) if r["STREET"].strip() and r["NUMBER"].strip()]


ODD = ["", "   ", "!!!,,,", "15121", "Alessandria", "Via Roma 12 Москва 東京 🏠", ",".join(["Via Roma"] * 80),
       "x" * 3000, "Corso Roma 1 " + "é" * 600, "\t\n", "nowhere at all 123"]


@pytest.fixture(scope="session")
def queries() -> list[str]:
    """About three thousand real queries in a fixed mixed order, with the odd
    strings spread among them."""
    rng = random.Random(20261213)
    rows = rng.sample(address_rows(), 3000)
    out = []
    for i, r in enumerate(rows):
        street, number, city, pc = r["STREET"], r["NUMBER"], r["CITY"], r["POSTCODE"]
        forms = [
            f"{street} {number}, {pc} {city}",
            f"{street} {number} {city}",
            f"{number} {street}",
            f"{street[:-2]}{street[-1]}{street[-2]} {number}, {city}",
            f"{street}, {city}",
            street.upper(),
        ]
        out.append(forms[i % len(forms)])
    for j, odd in enumerate(ODD):
        out.insert(j * 271 % len(out), odd)
    return out


@pytest.fixture(scope="session")
def sheet(tmp_path_factory) -> str:
    out = tmp_path_factory.mktemp("dask") / "alessandria.sheet"
    cmd = [TOOL, "build", "-o", str(out), "--country", "it"]
    if POSTCODES.exists():
        cmd += ["--postcodes", str(POSTCODES)]
    subprocess.run(cmd + [str(ADDRESSES)], check=True, capture_output=True)
    return str(out)


@pytest.fixture(scope="session")
def cluster():
    from distributed import LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.ERROR) as c:
        yield c


@pytest.fixture(scope="session")
def client(cluster):
    from distributed import Client

    with Client(cluster) as c:
        yield c
