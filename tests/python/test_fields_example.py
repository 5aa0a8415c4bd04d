"""The worked example of field-written addresses in examples/fields/: the
sheet its `make-sheet` builds answers every row of its queries.csv with the
row's street and house, and the same addresses built without the example's
rules file (the settings off) do not.
"""
from __future__ import annotations

import csv
import shutil
import subprocess
from pathlib import Path

import pytest

from tarnwik import Geocoder

TOOL = shutil.which("tarnwik-sheet")
EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "fields"

pytestmark = pytest.mark.skipif(TOOL is None, reason="tarnwik-sheet is not on PATH")

ROWS = list(csv.DictReader((EXAMPLE / "queries.csv").open(encoding="utf-8", newline="")))


def answer(geocoder: Geocoder, query: str) -> tuple[str, str, str] | None:
    hits = geocoder.geocode(query, 1)
    if not hits:
        return None
    h = hits[0]
    return h["street"], h.get("housenumber"), h["precision"]


@pytest.fixture(scope="module")
def sheets(tmp_path_factory):
    out = tmp_path_factory.mktemp("fields")
    with_rules, without = out / "fields.sheet", out / "plain.sheet"
    subprocess.run([str(EXAMPLE / "make-sheet"), str(with_rules)], check=True, capture_output=True)
    subprocess.run([TOOL, "build", "-o", str(without), "--country", "br", str(EXAMPLE / "addresses.csv")],
                   check=True, capture_output=True)
    return Geocoder(str(with_rules)), Geocoder(str(without))


def test_the_example_lists_queries():
    assert ROWS and list(ROWS[0]) == ["query", "street", "housenumber"]
    assert all(r["query"] and r["street"] and r["housenumber"] for r in ROWS)


@pytest.mark.parametrize("row", ROWS, ids=[r["query"] for r in ROWS])
def test_every_row_finds_its_house(sheets, row):
    fields, _ = sheets
    assert answer(fields, row["query"]) == (row["street"], row["housenumber"], "house")


def test_the_settings_do_the_work(sheets):
    fields, plain = sheets
    expected = {r["query"]: (r["street"], r["housenumber"], "house") for r in ROWS}
    missed = [q for q, e in expected.items() if answer(plain, q) != e]
    # Each kind of field address the settings handle is in the example at
    # least once where the plain search gets it wrong.
    for query in ("Av. Paulino, 1000 - Centro, Vila Serena - SP, 13010-200",  # field retries
                  "R. 7 de Setembro 20, Vila Serena - SP",                     # street-data variants
                  "R. Augusta, 8",                                            # street and number alone
                  "Rua Lima, 32, Campo Alegre, MG",                           # title left out
                  "Condomínio Solar, Rua Augusta, 12, Vila Serena - SP"):     # first field dropped
        assert query in missed
        assert answer(fields, query) == expected[query]
