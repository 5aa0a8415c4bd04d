"""Paris, Lyon and Marseille on a sheet built from a CSV whose CITY column
names the arrondissements the ways French open data does ("Paris 15",
"Lyon 03", "Marseille 16e", or plain "Paris" with an arrondissement
postcode): queries that name an arrondissement by postcode or by ordinal
answer inside it, and the city's own name still finds its streets.
"""
from __future__ import annotations

import shutil
import subprocess

import pytest

from tarnwik import Geocoder

TOOL = shutil.which("tarnwik-sheet")
pytestmark = pytest.mark.skipif(TOOL is None, reason="tarnwik-sheet is not on PATH")

# Rue de Vaugirard runs through the 6th and the 15th; Rue Lecourbe only
# through the 15th.
ROWS = [
    (2.3320, 48.8480, "10", "Rue de Vaugirard", "Paris 6", "75006"),
    (2.3030, 48.8410, "250", "Rue de Vaugirard", "Paris 15", "75015"),
    (2.2990, 48.8400, "12", "Rue Lecourbe", "Paris", "75015"),
    (2.3780, 48.8530, "4", "Rue de la Roquette", "Paris 11e Arrondissement", "75011"),
    (2.2700, 48.8560, "8", "Rue de Passy", "Paris", "75116"),
    (4.8460, 45.7600, "5", "Rue Garibaldi", "Lyon 03", "69003"),
    (4.8330, 45.7640, "7", "Rue de la République", "Lyon 2e", "69002"),
    (5.3810, 43.2960, "3", "La Canebière", "Marseille 1er", "13001"),
    (5.3700, 43.3600, "9", "Rue de Lyon", "Marseille 16", "13016"),
    (1.4760, 45.2590, "4", "Avenue de Paris", "Allassac", "19240"),
]


@pytest.fixture(scope="module")
def geocoder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("arrondissements")
    csv = folder / "addresses.csv"
    lines = ["LON,LAT,NUMBER,STREET,UNIT,CITY,DISTRICT,REGION,POSTCODE,ID"]
    lines += [f"{lon},{lat},{n},{street},,{city},,,{pc},a{i}" for i, (lon, lat, n, street, city, pc) in enumerate(ROWS)]
    csv.write_text("\n".join(lines) + "\n", encoding="utf-8")
    sheet = folder / "fr.sheet"
    subprocess.run([TOOL, "build", "-o", str(sheet), "--country", "fr", str(csv)], check=True, capture_output=True)
    return Geocoder(str(sheet))


@pytest.mark.parametrize("query, commune", [
    ("75015 Paris", "Paris 15e Arrondissement"),
    ("75015", "Paris 15e Arrondissement"),
    ("75116 Paris", "Paris 16e Arrondissement"),
    ("Paris 15e", "Paris 15e Arrondissement"),
    ("69003 Lyon", "Lyon 3e Arrondissement"),
    ("13001 Marseille", "Marseille 1er Arrondissement"),
])
def test_an_arrondissement_named_alone_is_that_commune(geocoder, query, commune):
    hits = geocoder.geocode(query, 1)
    assert hits and hits[0]["commune"] == commune and hits[0]["precision"] != "house", (query, hits)


@pytest.mark.parametrize("query, street, number, commune", [
    ("250 Rue de Vaugirard, 75015 Paris", "Rue de Vaugirard", "250", "Paris 15e Arrondissement"),
    ("250 Rue de Vaugirard, Paris 15", "Rue de Vaugirard", "250", "Paris 15e Arrondissement"),
    ("10 Rue de Vaugirard, Paris 6e", "Rue de Vaugirard", "10", "Paris 6e Arrondissement"),
    ("12 Rue Lecourbe, 75015 Paris", "Rue Lecourbe", "12", "Paris 15e Arrondissement"),
    ("12 Rue Lecourbe, Paris", "Rue Lecourbe", "12", "Paris 15e Arrondissement"),
    ("4 Rue de la Roquette, 75011 Paris", "Rue de la Roquette", "4", "Paris 11e Arrondissement"),
    ("8 Rue de Passy, 75116 Paris", "Rue de Passy", "8", "Paris 16e Arrondissement"),
    ("5 Rue Garibaldi, 69003 Lyon", "Rue Garibaldi", "5", "Lyon 3e Arrondissement"),
    ("9 Rue de Lyon, 13016 Marseille", "Rue de Lyon", "9", "Marseille 16e Arrondissement"),
    # A street named after Paris elsewhere: "paris 4" is no arrondissement.
    ("Avenue de Paris 4, 19240 Allassac", "Avenue de Paris", "4", "Allassac"),
    ("4 Avenue de Paris, 19240 Allassac", "Avenue de Paris", "4", "Allassac"),
])
def test_a_house_is_found_in_its_arrondissement(geocoder, query, street, number, commune):
    hits = geocoder.geocode(query, 1)
    assert hits, query
    top = hits[0]
    assert (top["precision"], top["street"], top.get("housenumber"), top["commune"]) == \
        ("house", street, number, commune), (query, top)


@pytest.mark.parametrize("query", [
    "250 Rue de Vaugirard, 75006 Paris 15e",  # two arrondissements
    "75015 Paris 3e",                        # the ordinal contradicts the postcode
])
def test_contradicting_arrondissements_answer_nothing(geocoder, query):
    assert geocoder.geocode(query, 1) == []
