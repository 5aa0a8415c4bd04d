"""A digest of the answers to a large mixed set of real queries, to show
that a change meant only for speed leaves every answer as it was.

Each address file of the real data (the German ones with and without their
postcodes, as the benchmark report builds Essen) becomes a sheet, and the
benchmark report's query classes (clean, no postcode, abbreviated and the
German spellings, every German decorated form, one typo, city only,
nonsense) are made from N records of it with a fixed seed; each query is
asked with `geocode(q, 5)`, and every hit's fields go into the digest, in
order. Prints one digest per sheet and class and one over all, and writes
them with the query count as JSON:

    python3 bench/answer_digest.py [-n 1500] [--out FILE] [--compare FILE]

--compare reads an earlier output and names every sheet and class whose
digest differs (exit status 1 when one does).
"""
from __future__ import annotations

import argparse
import hashlib
import json
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import report  # noqa: E402  (the query classes of the benchmark report)
from _common import DATA, WORK, build_sheet, country_args, records  # noqa: E402

# (country, file, with postcodes): every real address file.
FILES = [("es", "la-rioja.csv", True), ("it", "alessandria.csv", True), ("fr", "limousin.csv", True),
         ("li", "liechtenstein.csv", True), ("de", "osm-towns.csv", True), ("de", "potsdam.csv", True),
         ("de", "hamburg-eimsbuettel.csv", True), ("de", "essen.csv", False)]


def answer_text(hits: list[dict]) -> str:
    return json.dumps(hits, sort_keys=True, ensure_ascii=False)


def run(n: int, seed: int, work: Path) -> dict:
    import tarnwik

    out: dict = {"n": n, "seed": seed, "queries": 0, "digests": {}}
    total = hashlib.sha256()
    for country, name, with_postcodes in FILES:
        path = DATA / country / name
        if not path.exists():
            continue
        args = country_args(country) if with_postcodes else ["--country", country]
        sheet = build_sheet([path], work / f"digest-{country}-{path.stem}.sheet", *args)
        g = tarnwik.Geocoder(str(sheet))
        classes = report.query_classes(country, records(path), n, random.Random(f"{seed}:{country}/{name}"))
        for cls, pairs in classes.items():
            h = hashlib.sha256()
            for q, _ in pairs:
                line = f"{q}\t{answer_text(g.geocode(q, 5))}\n".encode()
                h.update(line)
                total.update(line)
            out["digests"][f"{country}/{name}:{cls}"] = h.hexdigest()
            out["queries"] += len(pairs)
    out["digest"] = total.hexdigest()
    return out


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("-n", type=int, default=1500, help="records per file (default 1500)")
    ap.add_argument("--seed", type=int, default=20261213)
    ap.add_argument("--work", type=Path, default=WORK / "digest")
    ap.add_argument("--out", type=Path, help="write the digests as JSON")
    ap.add_argument("--compare", type=Path, help="an earlier output to compare with")
    args = ap.parse_args(argv)
    if not DATA.is_dir():
        print(f"skipped: no data under {DATA}", file=sys.stderr)
        return 0
    result = run(args.n, args.seed, args.work)
    print(f"{result['queries']:,} queries, digest {result['digest']}")
    if args.out:
        args.out.write_text(json.dumps(result, indent=1) + "\n", encoding="utf-8")
    if args.compare:
        before = json.loads(args.compare.read_text(encoding="utf-8"))
        if (before["n"], before["seed"]) != (result["n"], result["seed"]):
            print("the earlier output was made with another -n or --seed", file=sys.stderr)
            return 2
        differ = [k for k in sorted(set(before["digests"]) | set(result["digests"]))
                  if before["digests"].get(k) != result["digests"].get(k)]
        for k in differ:
            print(f"differs: {k}")
        print("identical" if not differ else f"{len(differ)} of {len(result['digests'])} differ")
        return 1 if differ else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
