"""`tarnwik-sheet build --place-lexicon`: the place lexicon a sheet gets from
its country's postcode places, and the answers it changes.

Two German towns share a street name; a third town, Neustadt, exists in two
Länder. The installed `tarnwik-sheet` is used; without it these tests skip.
"""
from __future__ import annotations

import json
import shutil
import subprocess

import pytest

TOOL = shutil.which("tarnwik-sheet")
pytestmark = pytest.mark.skipif(TOOL is None, reason="tarnwik-sheet is not on PATH")

ADDRESSES = """LON,LAT,NUMBER,STREET,UNIT,CITY,DISTRICT,REGION,POSTCODE,ID
11.0000,49.3000,5,Hauptstraße,,Musterstadt,,,91001,1
11.0002,49.3001,7,Hauptstraße,,Musterstadt,,,91001,2
8.1000,49.3500,2,Lindenweg,,Neustadt,,,67433,3
8.1002,49.3501,4,Lindenweg,,Neustadt,,,67433,4
"""
POSTCODES = """POSTCODE,PLACE,STATE,PROVINCE,COMMUNITY,COMMUNITY_CODE,LAT,LON
91001,Musterstadt,Bayern,,,,49.3,11.0
67433,Neustadt,Rheinland-Pfalz,,,,49.35,8.1
91002,Neustadt,Bayern,,,,49.5,11.2
"""


def run(*args) -> subprocess.CompletedProcess:
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, timeout=120)


@pytest.fixture
def inputs(tmp_path):
    a = tmp_path / "addresses.csv"
    p = tmp_path / "postcodes.csv"
    a.write_text(ADDRESSES, encoding="utf-8")
    p.write_text(POSTCODES, encoding="utf-8")
    return tmp_path, a, p


def build(tmp_path, name, *args):
    sheet = tmp_path / name
    r = run("build", "-o", sheet, "--country", "de", *args)
    assert r.returncode == 0, r.stderr
    return sheet


def lexicon(sheet) -> dict[str, str]:
    r = run("inspect", sheet)
    assert r.returncode == 0, r.stderr
    return dict(json.loads(r.stdout)["rules"].get("place_lexicon", []))


def test_the_lexicon_names_every_place_with_its_regions(inputs):
    tmp, a, p = inputs
    lex = lexicon(build(tmp, "on.sheet", "--postcodes", p, "--place-lexicon", a))
    assert lex["city:musterstadt"] == "BY"
    assert lex["city:neustadt"] == "BY RP"
    assert lex["state:bayern"] == "BY" and lex["state:rheinland pfalz"] == "RP"
    assert {"BY", "RP"} <= set(lex["regions"].split())
    assert {"straße", "weg"} <= set(lex["street_markers"].split())
    assert "ortsteil" in lex["district_markers"].split()
    # Off by default, and the country's region table alone is never written.
    assert lexicon(build(tmp, "off.sheet", "--postcodes", p, a)) == {}


def test_a_user_file_adds_to_and_overrides_the_derived_lexicon(inputs):
    tmp, a, p = inputs
    mine = tmp / "mine.rules"
    mine.write_text("[place_lexicon]\ncity:Neustadt = rp\nalias:Neustadt a.d.W. = Neustadt\n", encoding="utf-8")
    lex = lexicon(build(tmp, "mine.sheet", "--postcodes", p, "--place-lexicon", "--rules", mine, a))
    assert lex["city:neustadt"] == "RP"
    assert lex["alias:neustadt a d w"] == "neustadt"
    assert lex["city:musterstadt"] == "BY"
    # Without --place-lexicon the file's entries are the whole lexicon.
    assert lexicon(build(tmp, "only.sheet", "--rules", mine, a)) == {
        "city:neustadt": "RP", "alias:neustadt a d w": "neustadt"}


@pytest.mark.parametrize("query, with_lexicon", [
    # Hauptstraße lies only in Musterstadt (BY); the Neustadt of one Land
    # is named, by the Land's code or its name.
    ("Hauptstraße 5, Neustadt, RP", []),
    ("Hauptstraße 5, Neustadt, Bayern", []),
    # Neustadt alone could be the one in Bayern: the answer stands.
    ("Hauptstraße 5, Neustadt", ["Musterstadt"]),
    ("Hauptstraße 5, 91001 Musterstadt", ["Musterstadt"]),
    ("Lindenweg 2, Neustadt, RP", ["Neustadt"]),
])
def test_a_street_in_another_regions_town_is_refused(inputs, query, with_lexicon):
    import tarnwik

    tmp, a, p = inputs
    guarded = tarnwik.Geocoder(str(build(tmp, "on.sheet", "--postcodes", p, "--place-lexicon", a)))
    plain = tarnwik.Geocoder(str(build(tmp, "off.sheet", "--postcodes", p, a)))
    without = plain.geocode(query, 1)
    assert without and without[0]["precision"] != "city", without
    assert [h["commune"] for h in guarded.geocode(query, 1)] == with_lexicon
    # Only the refusal differs.
    if with_lexicon:
        assert guarded.geocode(query, 1) == without


@pytest.mark.parametrize("args, message", [
    (["--place-lexicon"], "--place-lexicon needs --postcodes"),
    (["--place-lexicon", "--no-place-lexicon", "--postcodes", "{p}"], "exclude each other"),
])
def test_usage_mistakes_are_refused(inputs, args, message):
    tmp, a, p = inputs
    sheet = tmp / "x.sheet"
    r = run("build", "-o", sheet, "--country", "de", *[x.format(p=p) for x in args], a)
    assert r.returncode != 0 and message in r.stderr
    assert not sheet.exists()
