"""German street-type spellings on the real data (marked `slow`): a record
asked for with its street type spelled another way ("Str." for "Straße",
"Strasse", "Saar Straße" for "Saarstraße", "Straße" where the register writes
"Str.") finds its house, and the hit says a German spelling was needed.
Skipped when the data or the sheet builder is absent.
"""
from __future__ import annotations

import re
import shutil
import subprocess

import pytest

from tarnwik import Geocoder
from test_geocode_real import SHARED_DATA, data_file, distance_m, sample_rows

TOOL = shutil.which("tarnwik-sheet")

pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(TOOL is None, reason="tarnwik-sheet is not on PATH"),
]

# Each spelling rewrites the street's first match, or leaves the record out.
SPELLINGS = {
    "abbreviated": [(r"(?<=\w)straße\b", "str."), (r"\bStraße\b", "Str.")],
    "ss": [(r"(?<=\w)straße\b", "strasse"), (r"\bStraße\b", "Strasse")],
    "apart": [(r"(?<=\w)straße\b", " Straße")],
    "written_out": [(r"(?<=\w)str\.(?=\s|$)", "straße"), (r"\bStr\.(?=\s|$)", "Straße")],
    "written_out_ss": [(r"(?<=\w)str\.(?=\s|$)", "strasse"), (r"\bStr\.(?=\s|$)", "Strasse")],
}
CASES = [("de/osm-towns.csv", s) for s in ("abbreviated", "ss", "apart")] + \
        [("de/essen.csv", s) for s in ("written_out", "written_out_ss")]


def respell(street: str, spelling: str) -> str | None:
    for pattern, repl in SPELLINGS[spelling]:
        out, n = re.subn(pattern, repl, street, count=1)
        if n:
            return out
    return None


@pytest.fixture(scope="module")
def sheets(tmp_path_factory) -> dict[str, str]:
    folder = tmp_path_factory.mktemp("german")
    out = {}
    for rel in sorted({rel for rel, _ in CASES}):
        sheet = folder / (rel.replace("/", "-") + ".sheet")
        subprocess.run([TOOL, "build", "-o", str(sheet), "--country", "de", "--postcodes",
                        str(SHARED_DATA / "de" / "postcodes.csv"), str(data_file(rel))], check=True, capture_output=True)
        out[rel] = str(sheet)
    return out


@pytest.mark.parametrize("rel, spelling", CASES)
def test_another_spelling_of_the_street_type_finds_the_house(sheets, rel, spelling):
    g = Geocoder(sheets[rel])
    asked, misses = 0, []
    for row in sample_rows(data_file(rel), 400, seed=15):
        street = respell(row["STREET"].strip(), spelling)
        if street is None:
            continue
        asked += 1
        q = f"{street} {row['NUMBER'].strip()}, {row['POSTCODE'].strip()} {row['CITY'].strip()}".replace(" ,", ",")
        hits = g.geocode(q, 1)
        lat, lon = float(row["LAT"]), float(row["LON"])
        if (hits and hits[0]["precision"] == "house" and "de_street_type" in hits[0]["flags"]
                and distance_m(lat, lon, hits[0]["lat"], hits[0]["lon"]) <= 50):
            continue
        misses.append((q, hits[0] if hits else None))
    assert asked >= 100
    assert len(misses) <= 0.02 * asked, misses[:20]


def test_the_registers_own_spelling_needs_no_german_flag(sheets):
    g = Geocoder(sheets["de/essen.csv"])
    for row in sample_rows(data_file("de/essen.csv"), 100, seed=15):
        hits = g.geocode(f"{row['STREET']} {row['NUMBER']}, {row['POSTCODE']} {row['CITY']}", 1)
        assert hits and "de_street_type" not in hits[0]["flags"], (row, hits)
