"""What a place lexicon (`tarnwik-sheet build --place-lexicon`) costs and buys.

For every address file of a country with postcode places, two sheets are
built from it, without and with the lexicon, and measured side by side in
one run:

- sheet size and open time (median of interleaved opens);
- geocode() time per query on a sample of the file's addresses in the
  accuracy harness's reference form (interleaved rounds, same queries);
- the answers to the same addresses with their town replaced by a town of
  another region of the country, named with that region ("Hauptstraße 5,
  Neustadt, Bayern" for a Hauptstraße in Potsdam): the share answered with a
  street or house in some other town than the one named (the fault the
  lexicon is for), and the share of the reference queries answered
  differently at all (should be 0).

    python3 bench/bench_place_lexicon.py [-n 300] [--only de/]

Accuracy per query form with the lexicon: `python3 bench/accuracy.py
--place-lexicon`.
"""
from __future__ import annotations

import argparse
import csv
import random
import statistics
import sys
import time
import unicodedata
from collections import defaultdict
from pathlib import Path

from _common import DATA, WORK, build_sheet
from accuracy import Ctx, address_files, house_part, read_records, reference

ROUNDS = 3
OPENS = 15


def fold(text: str) -> str:
    return "".join(c for c in unicodedata.normalize("NFD", text.lower()) if not unicodedata.combining(c))


def postcode_places(path: Path) -> tuple[dict[str, set[str]], dict[str, set[str]]]:
    """Regions of each postcode and of each (folded) place name."""
    by_postcode, by_place = defaultdict(set), defaultdict(set)
    with path.open(encoding="utf-8", newline="") as f:
        for row in csv.DictReader(f):
            if row["PLACE"] and row["STATE"]:
                by_postcode[row["POSTCODE"]].add(row["STATE"])
                by_place[row["PLACE"]].add(row["STATE"])
    return by_postcode, by_place


def foreign_query(r, country: str, by_postcode, by_place, towns: list[str], rng: random.Random):
    """The address with its town replaced by a town of one other region, and that town."""
    own = by_postcode.get(r.postcode, set()) | by_place.get(r.city, set())
    folded_city = fold(r.city)
    for _ in range(50):
        town = rng.choice(towns)
        states = by_place[town]
        if len(states) == 1 and not states & own and fold(town) != folded_city:
            return f"{house_part(r, country)}, {town}, {next(iter(states))}", town
    return None, None


def per_query_ms(g, queries: list[str]) -> float:
    t = time.perf_counter()
    for q in queries:
        g.geocode(q, 1)
    return (time.perf_counter() - t) * 1e3 / max(1, len(queries))


def elsewhere(hits: list[dict], town: str) -> bool:
    return bool(hits) and hits[0]["precision"] != "city" and fold(hits[0]["commune"]) != fold(town)


def run_file(path: Path, data: Path, work: Path, n: int, seed: int) -> dict | None:
    import tarnwik

    country = path.parent.name.lower()
    postcodes = data / path.parent.name / "postcodes.csv"
    if not postcodes.exists():
        return None
    args = ["--country", country, "--postcodes", str(postcodes)]
    sheets = {
        "without": build_sheet([path], work / f"{country}-{path.stem}.sheet", *args),
        "with": build_sheet([path], work / f"{country}-{path.stem}-lexicon.sheet", *args, "--place-lexicon"),
    }
    by_postcode, by_place = postcode_places(postcodes)
    towns = sorted(by_place)
    rng = random.Random(f"{seed}:{country}/{path.name}")
    records = read_records(path)
    sample = rng.sample(records, min(n, len(records)))
    ctx = Ctx(country, rng)
    queries = [reference(r, ctx) for r in sample]
    foreign = [foreign_query(r, country, by_postcode, by_place, towns, rng) for r in sample]
    foreign = [(q, t) for q, t in foreign if q]

    opens = {k: [] for k in sheets}
    for _ in range(OPENS):
        for k, s in sheets.items():
            t = time.perf_counter()
            g = tarnwik.Geocoder(str(s))
            opens[k].append((time.perf_counter() - t) * 1e3)
            del g
    geocoders = {k: tarnwik.Geocoder(str(s)) for k, s in sheets.items()}
    ms = {k: [] for k in sheets}
    for _ in range(ROUNDS):
        for k, g in geocoders.items():
            ms[k].append(per_query_ms(g, queries))
    answers = {k: [g.geocode(q, 1) for q in queries] for k, g in geocoders.items()}
    wrong_town = {k: sum(elsewhere(g.geocode(q, 1), t) for q, t in foreign) / max(1, len(foreign))
                  for k, g in geocoders.items()}
    return {
        "file": f"{path.parent.name}/{path.name}",
        "size": {k: s.stat().st_size for k, s in sheets.items()},
        "open_ms": {k: statistics.median(v) for k, v in opens.items()},
        "ms_per_query": {k: statistics.median(v) for k, v in ms.items()},
        "reference_changed": sum(a != b for a, b in zip(answers["without"], answers["with"])) / max(1, len(queries)),
        "foreign_n": len(foreign),
        "foreign_elsewhere": wrong_town,
        "example": foreign[0][0] if foreign else "",
    }


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("-n", type=int, default=300, help="addresses sampled per file (default 300)")
    ap.add_argument("--seed", type=int, default=20240611)
    ap.add_argument("--data", type=Path, default=DATA)
    ap.add_argument("--work", type=Path, default=WORK / "place-lexicon")
    ap.add_argument("--only", action="append", default=[], metavar="DIR/")
    args = ap.parse_args(argv)
    files = address_files(args.data) if args.data.is_dir() else []
    if args.only:
        files = [p for p in files if any(str(p.relative_to(args.data)).startswith(o) for o in args.only)]
    rows = [r for r in (run_file(p, args.data, args.work, args.n, args.seed) for p in files) if r]
    if not rows:
        print(f"skipped: no address CSV with postcode places under {args.data}", file=sys.stderr)
        return 0
    print("without = built as today; with = --place-lexicon; ratio = with / without")
    print(f"{'file':28} {'size MB':>17} {'open ms':>20} {'ms/query':>20} {'ref. changed':>12} "
          f"{'foreign town answered elsewhere':>32}")
    for r in rows:
        s, o, m, f = r["size"], r["open_ms"], r["ms_per_query"], r["foreign_elsewhere"]
        print(f"{r['file']:28} {s['without'] / 1e6:5.2f} {s['with'] / 1e6:5.2f} x{s['with'] / s['without']:4.2f} "
              f"{o['without']:6.2f} {o['with']:6.2f} x{o['with'] / o['without']:5.1f} "
              f"{m['without']:6.3f} {m['with']:6.3f} x{m['with'] / m['without']:5.2f} "
              f"{r['reference_changed']:12.1%} {f['without']:9.1%} -> {f['with']:6.1%} of {r['foreign_n']:4}")
    print("foreign-town query, e.g.:", rows[0]["example"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
