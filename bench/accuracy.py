"""Forward geocoding accuracy on the real address files.

Every address CSV under the data directory (`XX/name.csv`, XX the country,
postcode tables excluded) becomes a sheet of its country, built with the
country's postcode places when `XX/postcodes.csv` exists. N records per file
(those with a street and a number holding a digit) are drawn with a fixed
seed, and each is asked for with `Geocoder.geocode(q, 1)` in the forms of the
FORMS table below. Each answer is classed as:

- house: the first hit has precision "house", lies within 50 m of the record
  (or of another record with the same street, number, city and postcode,
  which no query can tell apart) and carries the record's number (compared lower-case, without diacritics,
  spaces or punctuation, suffix included; for a range or list such as "2-4"
  or "36;38" its first number also counts);
- street level: otherwise, the first hit is on the record's street: same
  street name (compared the same way) and within 2 km of the record or in the
  record's commune. This takes in street hits and house, interpolated or
  nearby hits that miss the check above;
- wrong: some other answer;
- none: an empty list.

A form that cannot be written for a record (no accent to strip, no street
type to abbreviate, no city to put first...) is not asked for that record, so
N differs between forms.

    python3 bench/accuracy.py [-n 1000] [--seed 20240611] [--address-fields]

writes bench/accuracy.md and bench/accuracy.json. The fields_* forms write a
record as address fields, with a region code made from the file's REGION
column; --address-fields builds every sheet with rules that switch the
address-field settings on for those codes (address_field_rules), so that a
run with it and one without compare the field rescues with the plain search.
"""
from __future__ import annotations

import argparse
import csv
import datetime as dt
import hashlib
import json
import math
import random
import re
import subprocess
import sys
import time
import unicodedata
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from _common import DATA, ROOT, WORK, build_sheet

HOUSE_RADIUS_M = 50.0
STREET_RADIUS_M = 2000.0
EXAMPLES_MD = 5  # failing examples per form in the Markdown
EXAMPLES_JSON = 10  # failing examples per file and form in the JSON
EXAMPLE_WIDTH = 170

# Street types as people abbreviate them, first match only. Latin countries
# write the type first; German compounds end in it.
ABBREVIATIONS: dict[str, list[tuple[str, str]]] = {
    "es": [(r"^Avenida\b", "Avda."), (r"^Calle\b", "C/"), (r"^Carretera\b", "Ctra."), (r"^Plaza\b", "Pza."),
           (r"^Camino\b", "Cno."), (r"^Travesía\b", "Trva."), (r"^Paseo\b", "Pº"), (r"^Barrio\b", "Bº"),
           (r"^Urbanización\b", "Urb."), (r"^Callejón\b", "Cjón."), (r"^Polígono\b", "Pol.")],
    "it": [(r"^Via\b", "V."), (r"^Viale\b", "V.le"), (r"^Corso\b", "C.so"), (r"^Piazza\b", "P.zza"),
           (r"^Piazzale\b", "P.le"), (r"^Piazzetta\b", "P.tta"), (r"^Vicolo\b", "Vic."), (r"^Largo\b", "L.go"),
           (r"^Strada\b", "Str.")],
    "fr": [(r"^Rue\b", "R."), (r"^Avenue\b", "Av."), (r"^Boulevard\b", "Bd"), (r"^Place\b", "Pl."),
           (r"^Allée\b", "All."), (r"^Route\b", "Rte"), (r"^Impasse\b", "Imp."), (r"^Chemin\b", "Ch."),
           (r"^Quai\b", "Q."), (r"^Lotissement\b", "Lot."), (r"^Résidence\b", "Rés."), (r"^Faubourg\b", "Fg")],
    "de": [(r"(?<=\w)stra(?:ß|ss)e\b", "str."), (r"\bStra(?:ß|ss)e\b", "Str.")],
    "li": [(r"(?<=\w)strasse\b", "str."), (r"\bStrasse\b", "Str.")],
}
# Registers that abbreviate (Essen writes "Aachener Str.") are asked for in
# full as well.
EXPANSIONS: dict[str, list[tuple[str, str]]] = {
    "de": [(r"(?<=\w)str\.(?=\s|$)", "straße"), (r"\bStr\.(?=\s|$)", "Straße")],
}
EXPANSIONS_SS: dict[str, list[tuple[str, str]]] = {
    "de": [(r"(?<=\w)str\.(?=\s|$)", "strasse"), (r"\bStr\.(?=\s|$)", "Strasse")],
}
# German spellings of a full street type: ß as ss (keyboards without it, and
# Swiss usage), and a compound's type written as a word of its own.
SHARP_S: dict[str, list[tuple[str, str]]] = {
    "de": [(r"(?<=\w)straße\b", "strasse"), (r"\bStraße\b", "Strasse")],
}
SPLIT_TYPE: dict[str, list[tuple[str, str]]] = {
    "de": [(r"(?<=\w)straße\b", " Straße"), (r"(?<=\w)strasse\b", " Strasse")],
}
TYPO_LETTERS = "aeioulnrstcdm"
NUMBER_FIRST = {"fr"}  # countries whose native order is "12 Rue ..."


@dataclass
class Record:
    street: str
    number: str
    city: str
    postcode: str
    lat: float
    lon: float
    district: str = ""
    region: str = ""
    # Every position of this address in the file, this record's included.
    twins: list[tuple[float, float]] = field(default_factory=list)
    # The same for the address in its district (Ortsteil): the forms that
    # name the district must find it there.
    district_twins: list[tuple[float, float]] = field(default_factory=list)


@dataclass
class Ctx:
    country: str
    rng: random.Random
    # German: the other spellings of each town in the file and its short name.
    town_spellings: dict[str, list[str]] = field(default_factory=dict)
    town_short: dict[str, str] = field(default_factory=dict)
    # German: the postcodes of each town and of each street of a town, and the
    # house numbers of each street of a town.
    town_postcodes: dict[str, list[str]] = field(default_factory=dict)
    street_postcodes: dict[tuple[str, str], set[str]] = field(default_factory=dict)
    street_numbers: dict[tuple[str, str], set[str]] = field(default_factory=dict)
    # How many places (city, postcode) each street name has in the file.
    street_places: dict[str, int] = field(default_factory=dict)


def postcode_tables(records: list["Record"]) -> tuple[dict, dict, dict]:
    towns: dict[str, set[str]] = {}
    streets: dict[tuple[str, str], set[str]] = {}
    numbers: dict[tuple[str, str], set[str]] = {}
    for r in records:
        if r.postcode:
            towns.setdefault(r.city, set()).add(r.postcode)
            streets.setdefault((r.city, r.street), set()).add(r.postcode)
        numbers.setdefault((r.city, r.street), set()).add(number_key(r.number))
    return {t: sorted(p) for t, p in towns.items()}, streets, numbers


def wrong_postcode(r: "Record", c: "Ctx") -> str | None:
    """Another postcode of the record's town (the same for a record each run)."""
    others = [p for p in c.town_postcodes.get(r.city, []) if p != r.postcode]
    if not r.postcode or not others:
        return None
    return others[int(hashlib.sha256(f"{r.street}|{r.number}|{r.postcode}".encode()).hexdigest(), 16) % len(others)]


def range_to_missing(r: "Record", c: "Ctx") -> str | None:
    """The house as N-(N+2) where the street has no house N+2."""
    m = re.fullmatch(r"(\d{1,4})", r.number.strip())
    if not m or str(int(m.group(1)) + 2) in c.street_numbers.get((r.city, r.street), set()):
        return None
    n = int(m.group(1))
    return fields(f"{r.street} {n}-{n + 2}", place(r))


def staircase_pair(r: "Record", c: "Ctx") -> str | None:
    """STREET N/N+2 (Aufgang B), POSTCODE CITY where both houses exist."""
    m = re.fullmatch(r"(\d{1,4})", r.number.strip())
    if not m or not r.postcode or not r.city:
        return None
    n = int(m.group(1))
    if str(n + 2) not in c.street_numbers.get((r.city, r.street), set()):
        return None
    return fields(f"{r.street} {n}/{n + 2} (Aufgang B)", place(r))


def changes_postcode(r: "Record", c: "Ctx") -> bool:
    return bool(r.postcode) and len(c.street_postcodes.get((r.city, r.street), ())) > 1


GERMAN = frozenset({"de"})
# Italian province codes, written after the commune ("Alessandria AL").
PROVINCE = {"Alessandria": "AL"}
# Region codes written after the locality in field-written records ("Essen -
# NW"): the Länder, the Spanish and French regions by their ISO 3166-2 codes,
# the Italian province of the file.
REGION_CODES = {"Bayern": "BY", "Hessen": "HE", "Sachsen": "SN", "Nordrhein-Westfalen": "NW", "Brandenburg": "BB",
                "Hamburg": "HH", "Berlin": "BE", "La Rioja": "RI", "Nouvelle-Aquitaine": "NAQ", "Piemonte": "AL"}
# The rules that --address-fields adds to every sheet: the settings on for
# those codes and five-digit postcodes, and the country's short street types
# as rule pairs (written form = the form of the street names).
FIELD_PAIRS = {
    "de": [("str", "strasse")],
    "es": [("c", "calle"), ("avda", "avenida"), ("ctra", "carretera"), ("pza", "plaza"), ("trva", "travesia")],
    "fr": [("r", "rue"), ("av", "avenue"), ("bd", "boulevard"), ("pl", "place"), ("rte", "route"), ("imp", "impasse")],
    "it": [("v", "via"), ("p zza", "piazza"), ("c so", "corso"), ("v le", "viale"), ("str", "strada")],
}


def address_field_rules(country: str) -> str:
    lines = ["[options]", "enabled = 1", f"regions = {' '.join(sorted(set(REGION_CODES.values())))}",
             "forms = hyphen comma", "postal_digits = 5", "postal_split = 5", "[street_types_other]"]
    pairs = FIELD_PAIRS.get(country, [])
    lines += sorted({w for pair in pairs for w in pair if " " not in w})
    lines += ["[kind24_pairs]"] + [f"{a} = {b}" for a, b in pairs]
    return "\n".join(lines) + "\n"


# Particles of long German town names and the abbreviation they compare as.
TOWN_PARTICLES = {"am": "a", "an": "a", "a": "a", "der": "d", "dem": "d", "den": "d", "d": "d", "im": "i",
                  "in": "i", "i": "i", "bei": "b", "b": "b", "vor": "v", "v": "v", "ob": "o", "o": "o"}


def town_words(city: str) -> list[str]:
    return re.sub(r"[\W_]+", " ", strip_diacritics(city).lower()).split()


def town_spellings(records: list["Record"]) -> tuple[dict[str, list[str]], dict[str, str]]:
    """Per city of the file, its other spellings (same postcode, equal once
    the particles are abbreviated) and its short name (the words before
    "an der", "a.d.", "im", ...)."""
    groups: dict[tuple[str, str], set[str]] = {}
    for r in records:
        if r.city and r.postcode:
            key = " ".join(TOWN_PARTICLES.get(w, w) for w in town_words(r.city))
            groups.setdefault((key, r.postcode), set()).add(r.city)
    spellings: dict[str, list[str]] = {}
    for names in groups.values():
        for name in names:
            spellings.setdefault(name, [])
            spellings[name] += sorted(n for n in names - {name} if n not in spellings[name])
    short: dict[str, str] = {}
    for name in spellings:
        words = town_words(name)
        for i in range(1, len(words) - 1):
            if TOWN_PARTICLES.get(words[i]) in {"a", "i", "b", "v", "o"}:
                short[name] = " ".join(w.capitalize() for w in words[:i])
                break
    return spellings, short


def ascii_umlauts(text: str) -> str:
    for a, b in (("ä", "ae"), ("ö", "oe"), ("ü", "ue"), ("Ä", "Ae"), ("Ö", "Oe"), ("Ü", "Ue"), ("ß", "ss")):
        text = text.replace(a, b)
    return text


def house_range(r: "Record", sep: str) -> str | None:
    """The record's house as a range to the house two further on ("9-11")."""
    m = re.fullmatch(r"(\d{1,4})", r.number.strip())
    if not m:
        return None
    n = int(m.group(1))
    return fields(f"{r.street} {n}{sep}{n + 2}", place(r))


def substitute(rules: list[tuple[str, str]], text: str) -> str | None:
    for pattern, repl in rules:
        out, n = re.subn(pattern, repl, text, count=1, flags=re.IGNORECASE)
        if n:
            return out
    return None


def strip_diacritics(text: str) -> str:
    return unicodedata.normalize(
        "NFC", "".join(c for c in unicodedata.normalize("NFD", text) if not unicodedata.combining(c)))


# Spanish street names join type and name with a connector ("Calle de la
# Paz"); people drop it or write another one ("Calle Paz", "Calle del Paz").
ES_TYPE = r"(?:Calle|Avenida|Plaza|Carretera|Camino|Travesía|Paseo|Barrio|Callejón|Calleja|Ronda|Senda|Pasaje)"
ES_CONNECTOR = re.compile(rf"^({ES_TYPE}) (de la|de las|de los|de les|del|dels|de l'|de|d')\s*(?=\S)", re.IGNORECASE)
ES_OTHER_CONNECTOR = {"de la": "de", "de las": "de", "de los": "de", "de les": "de", "del": "de", "dels": "de",
                      "de l'": "de", "de": "del", "d'": "de"}


def es_connector(street: str, change: bool) -> str | None:
    m = ES_CONNECTOR.match(street)
    if not m:
        return None
    joined = ES_OTHER_CONNECTOR[m.group(2).lower()] + " " if change else ""
    return f"{m.group(1)} {joined}{street[m.end():]}"


def with_typo(street: str, rng: random.Random) -> str | None:
    """One edit (substitution, deletion or insertion) in the street's longest
    word (the last of equals, so the name rather than a leading street type),
    never at its first letter; None when no word has four letters."""
    words = street.split(" ")
    i = max(range(len(words)), key=lambda j: (sum(c.isalpha() for c in words[j]), j))
    w = words[i]
    if sum(c.isalpha() for c in w) < 4:
        return None
    spots = [j for j in range(1, len(w)) if w[j].isalpha()]
    j = rng.choice(spots)
    kind = rng.choice(("sub", "del", "ins"))
    letter = rng.choice([c for c in TYPO_LETTERS if c != w[j].lower()])
    if w[j].isupper():
        letter = letter.upper()
    if kind == "sub":
        w = w[:j] + letter + w[j + 1:]
    elif kind == "del":
        w = w[:j] + w[j + 1:]
    else:
        w = w[:j] + letter + w[j:]
    words[i] = w
    return " ".join(words)


FIELD_COUNTRIES = frozenset({"de", "es", "fr", "it"})


def region_code(r: Record) -> str:
    return REGION_CODES.get(r.region, "")


def house_part(r: Record, country: str, street: str | None = None, number_first: bool | None = None) -> str:
    street = r.street if street is None else street
    first = country in NUMBER_FIRST if number_first is None else number_first
    return f"{r.number} {street}" if first else f"{street} {r.number}"


def place(r: Record, postcode: bool = True) -> str:
    return " ".join(p for p in ((r.postcode if postcode else ""), r.city) if p)


def fields(*parts: str) -> str:
    return ", ".join(p for p in parts if p)


def reference(r: Record, c: Ctx) -> str:
    return fields(house_part(r, c.country), place(r))


def changed(r: Record, c: Ctx, q: str | None) -> str | None:
    return q if q is not None and q != reference(r, c) else None


def street_form(r: Record, c: Ctx, street: str | None) -> str | None:
    return None if street is None else fields(house_part(r, c.country, street), place(r))


@dataclass(frozen=True)
class Form:
    name: str
    title: str
    expect: str  # "house" or "street"
    make: Callable[[Record, Ctx], str | None]
    countries: frozenset[str] | None = None  # None: every country
    district: bool = False  # the query names the district: judged against it


# The forms asked for, each derived from the record; None = not applicable.
FORMS: list[Form] = [
    Form("reference", "STREET NUMBER, POSTCODE CITY (fr: NUMBER STREET, …)", "house", reference),
    Form("no_postcode", "without the postcode", "house",
         lambda r, c: fields(house_part(r, c.country), place(r, postcode=False)) if r.postcode else None),
    Form("no_comma", "without commas", "house",
         lambda r, c: f"{house_part(r, c.country)} {place(r)}" if place(r) else None),
    Form("city_first", "POSTCODE CITY, STREET NUMBER", "house",
         lambda r, c: f"{place(r)}, {house_part(r, c.country)}" if r.city else None),
    Form("lower", "all lower case", "house", lambda r, c: changed(r, c, reference(r, c).lower())),
    Form("abbreviated", "street type abbreviated (Calle→C/, Via→V., Rue→R., Straße→Str., …)", "house",
         lambda r, c: street_form(r, c, substitute(ABBREVIATIONS.get(c.country, []), r.street))),
    Form("expanded", "abbreviated street type written out (Str.→Straße)", "house",
         lambda r, c: street_form(r, c, substitute(EXPANSIONS.get(c.country, []), r.street)),
         frozenset(EXPANSIONS)),
    Form("expanded_ss", "abbreviated street type written out with ss (Str.→Strasse)", "house",
         lambda r, c: street_form(r, c, substitute(EXPANSIONS_SS.get(c.country, []), r.street)),
         frozenset(EXPANSIONS_SS)),
    Form("sharp_s", "ß of the street type written ss (…straße→…strasse)", "house",
         lambda r, c: street_form(r, c, substitute(SHARP_S.get(c.country, []), r.street)), frozenset(SHARP_S)),
    Form("split_type", "street type written apart (Saarstraße→Saar Straße)", "house",
         lambda r, c: street_form(r, c, substitute(SPLIT_TYPE.get(c.country, []), r.street)),
         frozenset(SPLIT_TYPE)),
    Form("de_lower_ascii", "lower case, umlauts and ß as ue, oe, ae, ss", "house",
         lambda r, c: ascii_umlauts(reference(r, c)).lower(), GERMAN),
    Form("de_lower_ascii_no_pc", "the same without the postcode", "house",
         lambda r, c: ascii_umlauts(fields(house_part(r, c.country), place(r, postcode=False))).lower()
         if r.postcode else None, GERMAN),
    Form("de_d_prefix", "D- before the postcode", "house",
         lambda r, c: fields(house_part(r, c.country), f"D-{place(r)}") if r.postcode else None, GERMAN),
    Form("de_pc_zero_dropped", "a postcode's leading zero dropped (02977 → 2977)", "house",
         lambda r, c: fields(house_part(r, c.country), place(r).lstrip("0"))
         if r.postcode.startswith("0") and len(r.postcode) == 5 else None, GERMAN),
    Form("de_range_dash", "the house as a range N-(N+2)", "house", lambda r, c: house_range(r, "-"), GERMAN),
    Form("de_range_spaced", "the house as a range N - (N+2)", "house", lambda r, c: house_range(r, " - "), GERMAN),
    Form("de_range_bis", "the house as a range N bis (N+2)", "house", lambda r, c: house_range(r, " bis "), GERMAN),
    Form("de_recipient", "a recipient line in front (An die Poststelle, …)", "house",
         lambda r, c: f"An die Poststelle, {reference(r, c)}", GERMAN),
    Form("de_parenthetical", "a note after the house (STREET NUMBER (Hinterhaus), …)", "house",
         lambda r, c: fields(f"{house_part(r, c.country)} (Hinterhaus)", place(r)) if r.postcode else None, GERMAN),
    Form("de_three_spaces", "three spaces where the comma belongs", "house",
         lambda r, c: f"{house_part(r, c.country)}   {place(r)}" if r.postcode and r.city else None, GERMAN),
    Form("de_country", ", Deutschland at the end", "house", lambda r, c: f"{reference(r, c)}, Deutschland", GERMAN),
    Form("de_town_spelling", "the town written as the source's other spellings of it", "house",
         lambda r, c: " | ".join(fields(house_part(r, c.country), " ".join(p for p in (r.postcode, s) if p))
                                 for s in c.town_spellings.get(r.city, [])) or None, GERMAN),
    Form("de_town_short", "the town by its short name (Lauf for Lauf an der Pegnitz)", "house",
         lambda r, c: fields(house_part(r, c.country), " ".join(p for p in (r.postcode, c.town_short[r.city]) if p))
         if r.city in c.town_short else None, GERMAN),
    Form("de_wrong_postcode", "another postcode of the same town", "house",
         lambda r, c: fields(house_part(r, c.country), f"{wrong_postcode(r, c)} {r.city}")
         if wrong_postcode(r, c) and r.city else None, GERMAN),
    Form("de_abbrev_wrong_postcode", "Straße as Str. with another postcode of the same town", "house",
         lambda r, c: fields(house_part(r, c.country, substitute(ABBREVIATIONS["de"], r.street)),
                             f"{wrong_postcode(r, c)} {r.city}")
         if wrong_postcode(r, c) and r.city and substitute(ABBREVIATIONS["de"], r.street) else None, GERMAN),
    Form("de_range_missing", "the house as N-(N+2) where the street has no N+2", "house", range_to_missing, GERMAN),
    Form("de_changing_street", "a street with several postcodes, its house with its own", "house",
         lambda r, c: reference(r, c) if changes_postcode(r, c) else None, GERMAN),
    Form("de_changing_street_no_comma", "the same without the comma", "house",
         lambda r, c: f"{house_part(r, c.country)} {place(r)}" if changes_postcode(r, c) else None, GERMAN),
    Form("de_ortsteil_field", "the district as a field: STREET NUMBER, ORTSTEIL, POSTCODE CITY", "house",
         lambda r, c: fields(house_part(r, c.country), r.district, place(r))
         if r.district and r.city and r.district != r.city else None, GERMAN, district=True),
    Form("de_ortsteil_joined", "the district joined to the town: STREET NUMBER, POSTCODE CITY-ORTSTEIL", "house",
         lambda r, c: fields(house_part(r, c.country), f"{r.postcode} {r.city}-{r.district}".strip())
         if r.district and r.city and r.district != r.city else None, GERMAN, district=True),
    Form("de_staircase_pair", "a house pair with a staircase note (N/N+2 (Aufgang B)) where both exist", "house",
         staircase_pair, GERMAN),
    Form("de_eight_fields", "an eight-field record (Muster GmbH, N, STREET, Einkauf, Zentrale, CITY, Deutschland, "
         "POSTCODE)", "house",
         lambda r, c: f"Muster GmbH, {r.number}, {r.street}, Einkauf, Zentrale, {r.city}, Deutschland, {r.postcode}"
         if r.postcode and r.city and re.fullmatch(r"[1-9]\d{0,3}", r.number.strip()) else None, GERMAN),
    Form("de_care_of_typed", "a c/o line with the address typed into it (c/o Max Mustermann STREET N CITY, "
         "POSTCODE CITY)", "house",
         lambda r, c: f"c/o Max Mustermann {house_part(r, c.country)} {r.city}, {place(r)}"
         if r.postcode and r.city else None, GERMAN),
    Form("de_care_of", "a c/o line in front (c/o Max Mustermann, STREET N, POSTCODE CITY)", "house",
         lambda r, c: f"c/o Max Mustermann, {reference(r, c)}" if r.postcode and r.city else None, GERMAN),
    Form("de_typo_lower_ascii", "one typo in the street, lower case, umlauts and ß as ue, oe, ae, ss", "house",
         lambda r, c: (lambda q: ascii_umlauts(q).lower() if q else None)(
             street_form(r, c, with_typo(r.street, random.Random(f"{r.street}|{r.number}|{r.city}")))), GERMAN),
    Form("es_connector_dropped", "the connector left out (Calle de la Paz → Calle Paz)", "house",
         lambda r, c: street_form(r, c, es_connector(r.street, False)), frozenset({"es"})),
    Form("es_connector_changed", "another connector (Calle de la Paz → Calle de Paz)", "house",
         lambda r, c: street_form(r, c, es_connector(r.street, True)), frozenset({"es"})),
    Form("es_abbrev_connector", "the type abbreviated and the connector left out (C/ Paz, Avda. Ejército)", "house",
         lambda r, c: street_form(r, c, (lambda s: substitute(ABBREVIATIONS["es"], s) if s else None)(
             es_connector(r.street, False))), frozenset({"es"})),
    Form("it_province", "the province code after the commune (…, POSTCODE CITY AL)", "house",
         lambda r, c: f"{reference(r, c)} {PROVINCE[r.city]}" if r.city in PROVINCE else None, frozenset({"it"})),
    Form("it_province_paren", "the province code in parentheses (…, POSTCODE CITY (AL))", "house",
         lambda r, c: f"{reference(r, c)} ({PROVINCE[r.city]})" if r.city in PROVINCE else None,
         frozenset({"it"})),
    Form("fields_hyphen", "fields, region after a hyphen: STREET, NUMBER, CITY - RG, POSTCODE", "house",
         lambda r, c: fields(r.street, r.number, f"{r.city} - {region_code(r)}", r.postcode)
         if region_code(r) and r.city else None, FIELD_COUNTRIES),
    Form("fields_district", "fields with a district: STREET, NUMBER - DISTRICT, CITY - RG, POSTCODE", "house",
         lambda r, c: fields(r.street, f"{r.number} - {r.district}", f"{r.city} - {region_code(r)}", r.postcode)
         if region_code(r) and r.city and r.district and r.district != r.city else None, FIELD_COUNTRIES),
    Form("fields_comma", "fields, region as a field: STREET NUMBER, CITY, RG, POSTCODE", "house",
         lambda r, c: fields(f"{r.street} {r.number}", r.city, region_code(r), r.postcode)
         if region_code(r) and r.city else None, FIELD_COUNTRIES),
    Form("fields_abbreviated", "fields, street type abbreviated: STREET, NUMBER, CITY - RG", "house",
         lambda r, c: (lambda st: fields(st, r.number, f"{r.city} - {region_code(r)}") if st else None)(
             substitute(ABBREVIATIONS.get(c.country, []), r.street)) if region_code(r) and r.city else None,
         FIELD_COUNTRIES),
    Form("fields_spaced", "fields without commas: STREET NUMBER POSTCODE CITY RG", "house",
         lambda r, c: f"{r.street} {r.number} {r.postcode} {r.city} {region_code(r)}"
         if region_code(r) and r.city and r.postcode else None, FIELD_COUNTRIES),
    Form("fields_cityless", "street and number alone: STREET, NUMBER (a street of one place in the file)", "house",
         lambda r, c: fields(r.street, r.number) if c.street_places.get(r.street) == 1 else None, FIELD_COUNTRIES),
    Form("typo", "one typo in the street (not its first letter)", "house",
         lambda r, c: street_form(r, c, with_typo(r.street, c.rng))),
    Form("no_accents", "diacritics stripped", "house", lambda r, c: changed(r, c, strip_diacritics(reference(r, c)))),
    Form("street_number", "STREET NUMBER, POSTCODE CITY (number after the street)", "house",
         lambda r, c: fields(house_part(r, c.country, number_first=False), place(r)), frozenset(NUMBER_FIRST)),
    Form("street_only", "STREET, POSTCODE CITY (no number: street level expected)", "street",
         lambda r, c: fields(r.street, place(r)) if place(r) else None),
]


# --- judging answers -------------------------------------------------------

def fold(text: str) -> str:
    return strip_diacritics(text).lower()


def number_key(text: str) -> str:
    return re.sub(r"[\W_]+", "", fold(text))


def number_keys(number: str) -> set[str]:
    keys = {number_key(number)}
    first = re.split(r"\s*[-;,]\s*", number.strip(), maxsplit=1)[0]
    if any(ch.isdigit() for ch in first):
        keys.add(number_key(first))
    return keys


def name_key(text: str) -> str:
    return " ".join(re.sub(r"[\W_]+", " ", fold(text)).split())


def distance_m(lat1: float, lon1: float, lat2: float, lon2: float) -> float:
    p1, p2 = math.radians(lat1), math.radians(lat2)
    a = math.sin((p2 - p1) / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(math.radians(lon2 - lon1) / 2) ** 2
    return 12_742_000 * math.asin(math.sqrt(a))


def miss_m(r: Record, h: dict, district: bool = False) -> float:
    """Distance from the hit to the nearest position of the record's address
    (in the record's district)."""
    twins = r.district_twins if district else r.twins
    return min(distance_m(lat, lon, h["lat"], h["lon"]) for lat, lon in twins or [(r.lat, r.lon)])


def judge(r: Record, hits: list[dict], district: bool = False) -> str:
    """'house', 'street_hit' (street level from a street/city-less hit),
    'street_house' (street level from a house-like hit that failed the house
    check), 'wrong' or 'none'. With `district`, the house must be the one of
    the record's district."""
    if not hits:
        return "none"
    h = hits[0]
    d = miss_m(r, h, district)
    if h["precision"] == "house" and d <= HOUSE_RADIUS_M and number_key(h.get("housenumber") or "") in number_keys(
            r.number):
        return "house"
    same_street = name_key(h.get("street") or "") == name_key(r.street)
    near = d <= STREET_RADIUS_M or (r.city and name_key(h.get("commune") or "") == name_key(r.city))
    if same_street and near:
        return "street_hit" if h["precision"] == "street" else "street_house"
    return "wrong"


def describe(q: str, r: Record, hits: list[dict]) -> str:
    if not hits:
        got = "no answer"
    else:
        h = hits[0]
        num = f" {h['housenumber']}" if h.get("housenumber") else ""
        got = (f"{h['precision']} {h.get('street') or ''}{num}, {h.get('commune') or ''} "
               f"({miss_m(r, h):.0f} m)")
    text = f"`{q}` → {got}"
    return text if len(text) <= EXAMPLE_WIDTH else text[:EXAMPLE_WIDTH - 1] + "…"


# --- data ------------------------------------------------------------------

def address_files(data: Path) -> list[Path]:
    return sorted(p for p in data.glob("*/*.csv") if p.name != "postcodes.csv")


def read_records(path: Path) -> list[Record]:
    out = []
    with open(path, encoding="utf-8", newline="") as f:
        for row in csv.DictReader(f):
            street, number = (row.get("STREET") or "").strip(), (row.get("NUMBER") or "").strip()
            if not street or not any(ch.isdigit() for ch in number):
                continue
            try:
                lat, lon = float(row["LAT"]), float(row["LON"])
            except (TypeError, ValueError):
                continue
            out.append(Record(street, number, (row.get("CITY") or "").strip(), (row.get("POSTCODE") or "").strip(),
                              lat, lon, (row.get("DISTRICT") or "").strip(), (row.get("REGION") or "").strip()))
    same: dict[tuple[str, str, str, str], list[tuple[float, float]]] = {}
    same_district: dict[tuple[str, str, str, str, str], list[tuple[float, float]]] = {}
    for r in out:
        key = (name_key(r.street), number_key(r.number), name_key(r.city), r.postcode)
        r.twins = same.setdefault(key, [])
        r.twins.append((r.lat, r.lon))
        r.district_twins = same_district.setdefault((*key, name_key(r.district)), [])
        r.district_twins.append((r.lat, r.lon))
    return out


# --- running ---------------------------------------------------------------

@dataclass
class Cell:
    n: int = 0
    counts: dict[str, int] = field(default_factory=lambda: dict.fromkeys(
        ("house", "street_hit", "street_house", "wrong", "none"), 0))
    seconds: float = 0.0
    failures: list[str] = field(default_factory=list)

    def share(self, *keys: str) -> float:
        return sum(self.counts[k] for k in keys) / self.n if self.n else 0.0


def run_file(path: Path, data: Path, work: Path, n: int, seed: int, builder_args: tuple[str, ...] = ()) -> dict:
    import tarnwik

    country = path.parent.name.lower()
    extra = ["--country", country, *builder_args]
    postcodes = data / path.parent.name / "postcodes.csv"
    if postcodes.exists():
        extra += ["--postcodes", str(postcodes)]
    else:  # the lexicon is made from the postcode places
        extra = [a for a in extra if a != "--place-lexicon"]
    if "--address-fields" in extra:
        extra.remove("--address-fields")
        rules = work / f"{country}-address-fields.rules"
        work.mkdir(parents=True, exist_ok=True)
        rules.write_text(address_field_rules(country), encoding="utf-8")
        extra += ["--rules", str(rules)]
    sheet = build_sheet([path], work / f"{country}-{path.stem}.sheet", *extra)
    g = tarnwik.Geocoder(str(sheet))
    records = read_records(path)
    sample = random.Random(f"{seed}:{country}/{path.name}").sample(records, min(n, len(records)))
    ctx = Ctx(country, random.Random(f"{seed}:{country}/{path.name}:forms"))
    places: dict[str, set[str]] = {}
    for rec in records:
        places.setdefault(rec.street, set()).add(name_key(rec.city))
    ctx.street_places = {k: len(v) for k, v in places.items()}
    if country in GERMAN:
        ctx.town_spellings, ctx.town_short = town_spellings(records)
        ctx.town_postcodes, ctx.street_postcodes, ctx.street_numbers = postcode_tables(records)
    cells: dict[str, Cell] = {}
    for form in FORMS:
        if form.countries is not None and country not in form.countries:
            continue
        cell = cells[form.name] = Cell()
        seen: set[str] = set()  # one example per failing query text
        for r in sample:
            q = form.make(r, ctx)
            if q is None:
                continue
            # A form may ask several queries for a record (" | " between
            # them): each counts on its own.
            for q in q.split(" | "):
                t = time.perf_counter()
                hits = g.geocode(q, 1)
                cell.seconds += time.perf_counter() - t
                verdict = judge(r, hits, form.district)
                cell.n += 1
                cell.counts[verdict] += 1
                ok = verdict == "house" if form.expect == "house" else verdict.startswith("street")
                if not ok and q not in seen:
                    seen.add(q)
                    cell.failures.append(describe(q, r, hits))
    return {
        "country": country,
        "file": f"{path.parent.name}/{path.name}",
        "records": len(records),
        "sampled": len(sample),
        "postcodes": postcodes.exists(),
        "forms": {
            name: {
                "n": c.n,
                "house": round(c.share("house"), 4),
                "street_level": round(c.share("street_hit", "street_house"), 4),
                "street_level_from_house_hits": round(c.share("street_house"), 4),
                "wrong": round(c.share("wrong"), 4),
                "none": round(c.share("none"), 4),
                "counts": c.counts,
                "ms_per_query": round(1000 * c.seconds / c.n, 3) if c.n else None,
                "failing_examples": c.failures[:EXAMPLES_JSON],
                "_all_failures": c.failures,
            }
            for name, c in cells.items()
        },
    }


def commit() -> str:
    try:
        head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], check=True,
                              capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--", "src"], check=True,
                               capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return head + (" (with uncommitted changes under src/)" if dirty else "")


def pct(x: float) -> str:
    return f"{100 * x:.1f} %"


def markdown(report: dict) -> str:
    lines = [
        "# Forward geocoding accuracy on the real address files",
        "",
        f"`python3 bench/accuracy.py -n {report['n']} --seed {report['seed']}"
        f"{'' if report.get('built_in_rules', True) else ' --no-built-in-rules'}"
        f"{' --address-fields' if report.get('address_fields') else ''}` — {report['date']}, "
        f"commit {report['commit']}. N = {report['n']} records sampled per file with seed {report['seed']}; "
        f"each asked for with `geocode(q, 1)`; {report['seconds']:.0f} s in all."
        + ("" if report.get("built_in_rules", True) else
           " Sheets built with `--no-built-in-rules` (no country vocabulary).")
        + (" Sheets built with the address-field settings on (`address_field_rules`)."
           if report.get("address_fields") else ""),
        "",
        "Classes of the first hit:",
        "",
        f"- **house**: precision \"house\", within {HOUSE_RADIUS_M:.0f} m of the record (or of another record with "
        "the same street, number, city and postcode: no query can tell them apart), with the record's number "
        "(compared lower-case, without diacritics, spaces or punctuation, suffix included; for a range or list "
        "such as `2-4` its first number also counts);",
        f"- **street level**: not the above, but on the record's street (same name compared the same way, within "
        f"{STREET_RADIUS_M / 1000:.0f} km of the record or in its commune); in brackets the part of it that comes "
        "from house, interpolated or nearby hits that failed the house check;",
        "- **wrong**: any other answer; **none**: an empty list.",
        "",
        "N per form counts the records the form applies to (no accents to strip, no street type to abbreviate, "
        "no city or postcode... leave a record out). The typo is one substitution, deletion or insertion in the "
        "street's longest word (four letters or more), never at its first letter.",
        "",
    ]
    titles = {f.name: f.title for f in FORMS}
    expect = {f.name: f.expect for f in FORMS}
    for entry in report["files"]:
        lines += [f"## {entry['country']} — {entry['file']} ({entry['records']:,} usable records"
                  f"{', country postcodes' if entry['postcodes'] else ''})", "",
                  "| form | query | N | house | street level | wrong | none | ms/query |",
                  "|---|---|---:|---:|---:|---:|---:|---:|"]
        for name, c in entry["forms"].items():
            if not c["n"]:
                lines.append(f"| {name} | {titles[name]} | 0 | | | | | |")
                continue
            house, street = pct(c["house"]), pct(c["street_level"])
            if expect[name] == "house":
                house = f"**{house}**"
            else:
                street = f"**{street}**"
            lines.append(f"| {name} | {titles[name]} | {c['n']} | {house} | {street} "
                         f"({pct(c['street_level_from_house_hits'])}) | {pct(c['wrong'])} | {pct(c['none'])} | "
                         f"{c['ms_per_query']:.2f} |")
        lines.append("")
    lines += ["## Failing examples", "",
              "Up to five per form (a house form fails without a house hit as defined above, the street-only "
              "form without a street-level answer), taken in turn from each file.", ""]
    for form in FORMS:
        pools = [[f"{e['country']}: {x}" for x in e["forms"][form.name]["_all_failures"]]
                 for e in report["files"] if form.name in e["forms"]]
        picked, i = [], 0
        while len(picked) < EXAMPLES_MD and any(i < len(p) for p in pools):
            picked += [p[i] for p in pools if i < len(p)]
            i += 1
        if picked:
            lines += [f"### {form.name}", ""] + [f"- {x}" for x in picked[:EXAMPLES_MD]] + [""]
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("-n", type=int, default=1000, help="records sampled per file (default 1000)")
    ap.add_argument("--seed", type=int, default=20240611)
    ap.add_argument("--data", type=Path, default=DATA, help="the address data directory")
    ap.add_argument("--out", type=Path, default=ROOT / "bench", help="where accuracy.md and .json go")
    ap.add_argument("--work", type=Path, default=WORK / "accuracy", help="where the sheets are built")
    ap.add_argument("--no-built-in-rules", action="store_true",
                    help="build the sheets without the builder's country vocabularies (a baseline for them)")
    ap.add_argument("--place-lexicon", action="store_true",
                    help="build the sheets with a place lexicon (tarnwik-sheet build --place-lexicon), so that "
                         "answers in a town other than the one the query names are refused")
    ap.add_argument("--address-fields", action="store_true",
                    help="build the sheets with the address-field settings on (see address_field_rules), so that "
                         "the fields_* forms are answered with the field rescues")
    ap.add_argument("--only", action="append", default=[], metavar="DIR/",
                    help="only the files whose path under the data directory starts with this (repeatable)")
    args = ap.parse_args(argv)

    files = address_files(args.data) if args.data.is_dir() else []
    if args.only:
        files = [p for p in files if any(str(p.relative_to(args.data)).startswith(o) for o in args.only)]
    if not files:
        print(f"skipped: no address CSV under {args.data}", file=sys.stderr)
        return 0
    start = time.perf_counter()
    results = []
    for path in files:
        t = time.perf_counter()
        builder_args = (("--no-built-in-rules",) if args.no_built_in_rules else ()) + \
            (("--place-lexicon",) if args.place_lexicon else ()) + \
            (("--address-fields",) if args.address_fields else ())
        results.append(run_file(path, args.data, args.work, args.n, args.seed, builder_args))
        print(f"{results[-1]['file']}: {time.perf_counter() - t:.1f} s", file=sys.stderr)
    report = {
        "n": args.n,
        "seed": args.seed,
        "date": dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": commit(),
        "seconds": round(time.perf_counter() - start, 1),
        "built_in_rules": not args.no_built_in_rules,
        "place_lexicon": args.place_lexicon,
        "address_fields": args.address_fields,
        "house_radius_m": HOUSE_RADIUS_M,
        "street_radius_m": STREET_RADIUS_M,
        "forms": [{"name": f.name, "query": f.title, "expect": f.expect,
                   "countries": sorted(f.countries) if f.countries else None} for f in FORMS],
        "files": results,
    }
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "accuracy.md").write_text(markdown(report) + "\n", encoding="utf-8")
    for entry in results:
        for c in entry["forms"].values():
            del c["_all_failures"]
    (args.out / "accuracy.json").write_text(json.dumps(report, ensure_ascii=False, indent=1) + "\n",
                                            encoding="utf-8")
    print(f"wrote {args.out / 'accuracy.md'} and {args.out / 'accuracy.json'} in {report['seconds']:.0f} s",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
