"""geopy's Nominatim geocoder, unmodified and pointed at the service (domain
and scheme set, nothing else), geocodes and reverses real addresses of the
shared data: its Locations carry the module's coordinates and address."""
from __future__ import annotations

import csv
import math
import random

import pytest

from servicekit import build_sheet, data_file, need_service, start_service
from tarnwik import Geocoder

need_service()
geopy = pytest.importorskip("geopy", reason="geopy is not installed (the test-serve extra)")
from geopy.geocoders import Nominatim  # noqa: E402

DATASETS = {"it": "it/alessandria.csv", "de": "de/potsdam.csv"}
SAMPLE = 40


def sample_rows(rel: str, seed: int = 7) -> list[dict[str, str]]:
    with open(data_file(rel), newline="", encoding="utf-8") as f:
        rows = [r for r in csv.DictReader(f) if r["STREET"].strip() and r["NUMBER"].strip()[:1].isdigit()]
    return random.Random(seed).sample(rows, SAMPLE)


def query_of(row: dict[str, str]) -> str:
    place = " ".join(p for p in (row["POSTCODE"].strip(), row["CITY"].strip()) if p)
    return f"{row['STREET'].strip()} {row['NUMBER'].strip()}, {place}"


def distance_m(lat1, lon1, lat2, lon2) -> float:
    x = math.radians(lon2 - lon1) * math.cos(math.radians((lat1 + lat2) / 2))
    return 6_371_000 * math.hypot(x, math.radians(lat2 - lat1))


@pytest.fixture(scope="module", params=sorted(DATASETS))
def real(request, tmp_path_factory):
    """(country, module Geocoder, geopy geocoder, sampled rows) for one data
    file, with the service running on its sheet."""
    country = request.param
    rows = sample_rows(DATASETS[country])
    folder = tmp_path_factory.mktemp(f"real-{country}")
    sheet = build_sheet(folder / f"{country}.sheet", country, data_file(DATASETS[country]))
    service = start_service(sheet, folder / "serve.log", "--no-access-log")
    host = service.url.removeprefix("http://")
    client = Nominatim(domain=host, scheme="http", user_agent="tarnwik-tests", timeout=60)
    yield country, Geocoder(sheet), client, rows
    assert service.stop() == 0


def check_location(location, hit: dict) -> None:
    assert (location.latitude, location.longitude) == (hit["lat"], hit["lon"])
    address = location.raw["address"]
    assert address.get("road") == (hit["street"] or None)
    assert address.get("house_number") == hit.get("housenumber")
    assert address.get("city") == hit["commune"]
    assert address.get("postcode") == (hit["postcode"] or None)
    assert location.address == ", ".join(address.values())


def test_geocode_finds_the_records_house(real):
    country, g, client, rows = real
    near = 0
    for row in rows:
        q = query_of(row)
        hits = g.geocode(q, 1)
        location = client.geocode(q, addressdetails=True)
        assert hits, q
        check_location(location, hits[0])
        near += distance_m(location.latitude, location.longitude, float(row["LAT"]), float(row["LON"])) < 50
    # The answers are the records' own houses, not only the module's.
    assert near >= 0.9 * len(rows)


def test_several_results_in_the_modules_order(real):
    country, g, client, rows = real
    for row in rows[:10]:
        q = f"{row['STREET']} {row['CITY']}"
        hits = g.geocode(q, 5)
        locations = client.geocode(q, exactly_one=False, limit=5, addressdetails=True) or []
        assert len(locations) == len(hits), q
        for location, hit in zip(locations, hits):
            check_location(location, hit)


def test_structured_query(real):
    country, g, client, rows = real
    row = rows[0]
    location = client.geocode({"street": f"{row['NUMBER']} {row['STREET']}", "city": row["CITY"],
                               "postalcode": row["POSTCODE"]}, addressdetails=True)
    hit = g.geocode(f"{row['NUMBER']} {row['STREET']}, {row['POSTCODE']} {row['CITY']}", 1)[0]
    check_location(location, hit)


def test_reverse_gives_the_nearest_house(real):
    country, g, client, rows = real
    for row in rows:
        lat, lon = float(row["LAT"]), float(row["LON"])
        location = client.reverse((lat, lon))
        hit = g.reverse(lat, lon, 1)[0]
        check_location(location, hit)
        assert distance_m(lat, lon, location.latitude, location.longitude) <= 1.0 + hit["distance_m"]


def test_nothing_found_is_none(real):
    country, g, client, rows = real
    assert g.geocode("qqqzzx wwwvvb", 1) == []
    assert client.geocode("qqqzzx wwwvvb") is None
