"""Geocoding at national scale: a Germany-sized sheet made from the
Brandenburg file, and what opening it, forward queries and reverse queries
cost there.

The sheet: 24 copies of de/brandenburg.csv.gz (832,623 addresses) side by
side, 6 columns by 4 rows of the state's extent, never overlapping. Streets
keep their names, so that a name such as "Dorfstraße" recurs in 24 times as
many towns, as "Hauptstraße" does across Germany; every copy but the first
appends a word of its own to each town's name and shifts the postcodes by
4,000 per copy. About 20 million addresses and 900,000 streets.

Measured on it, each in a fresh process where a first call matters:
- open (wall, the first open of a process) and the resident memory it adds;
- the first reverse call of a process (wall) and reverse(lat, lon, 3) per
  second of thread CPU at house positions;
- forward classes of the benchmark report (clean, no postcode, the German
  spellings and decorated forms, one typo, city only, nonsense) per second of
  thread CPU, with the median, p99, p99.9 and largest single call, on 2,000
  records drawn from every copy.

    python3 bench/germany.py [--copies 24] [--n 2000] [--out DIR] [--work DIR]

writes DIR/germany-report.md and .json (default bench/). The CSV (2 GB) and
the sheet stay in the work directory and are reused when present.
"""
from __future__ import annotations

import argparse
import csv
import gzip
import io
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import report  # noqa: E402
from _common import (DATA, ROOT, WORK, cpu_latencies, cpu_rate, percentile, run_measured,  # noqa: E402
                     sheet_tool)

# The words that tell the copies' towns apart ("Potsdam Aldern").
COPY_WORDS = ["", "Aldern", "Birkwerder", "Dornhain", "Erlenbruch", "Falkenried", "Ginsterau", "Haselgrund",
              "Ilmenhof", "Kranichsee", "Lindenhag", "Mühlenbeck", "Nesselau", "Osterwald", "Pappelheide",
              "Quellental", "Rabenhorst", "Schilfmoor", "Tannenried", "Ulmenau", "Weidenfeld", "Zederbruch",
              "Ahornstein", "Buchenkamp"]
COLUMNS = 6
POSTCODE_SHIFT = 4000


def layout(rows: list[dict]) -> tuple[float, float, float, float]:
    lats = [float(r["LAT"]) for r in rows]
    lons = [float(r["LON"]) for r in rows]
    return min(lats), max(lats), min(lons), max(lons)


def copy_row(r: dict, i: int, box: tuple[float, float, float, float]) -> dict:
    lat0, lat1, lon0, lon1 = box
    # A little more than the extent apart, so that no two copies touch.
    dlat, dlon = (lat1 - lat0) * 1.02, (lon1 - lon0) * 1.02
    row, col = divmod(i, COLUMNS)
    out = dict(r)
    out["LAT"] = f"{float(r['LAT']) - row * dlat:.7f}"
    out["LON"] = f"{float(r['LON']) + col * dlon:.7f}"
    if i:
        if r["CITY"].strip():
            out["CITY"] = f"{r['CITY'].strip()} {COPY_WORDS[i]}"
        if r["DISTRICT"].strip():
            out["DISTRICT"] = f"{r['DISTRICT'].strip()} {COPY_WORDS[i]}"
        pc = r["POSTCODE"].strip()
        if pc.isdigit() and len(pc) == 5:
            out["POSTCODE"] = f"{(int(pc) + i * POSTCODE_SHIFT) % 100000:05d}"
        out["ID"] = f"{r['ID']}/{i}"
    return out


def write_csv(src: Path, dst: Path, copies: int) -> list[dict]:
    with gzip.open(src, "rt", encoding="utf-8", newline="") as f:
        rows = list(csv.DictReader(f))
    box = layout(rows)
    if not dst.exists():
        tmp = dst.with_suffix(".part")
        with open(tmp, "w", encoding="utf-8", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(rows[0].keys()), lineterminator="\n")
            w.writeheader()
            for i in range(copies):
                for r in rows:
                    w.writerow(copy_row(r, i, box))
        tmp.rename(dst)
    return rows


# A child process measures what must be measured first in a process.
CHILD = r"""
import json, os, resource, sys, time
import tarnwik
path, what = sys.argv[1], sys.argv[2]
def rss_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
before = rss_kib()
t = time.perf_counter()
g = tarnwik.Geocoder(path)
out = {"open_ms": (time.perf_counter() - t) * 1000, "open_rss_kib": rss_kib() - before}
if what == "reverse":
    lat, lon = float(sys.argv[3]), float(sys.argv[4])
    t = time.perf_counter()
    g.reverse(lat, lon, 3)
    out["first_reverse_ms"] = (time.perf_counter() - t) * 1000
    t = time.perf_counter()
    g.reverse(lat + 0.001, lon + 0.001, 3)
    out["second_reverse_ms"] = (time.perf_counter() - t) * 1000
print(json.dumps(out))
"""


def child(sheet: Path, *args: str) -> dict:
    r = subprocess.run([sys.executable, "-c", CHILD, str(sheet), *args], capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def run(args: argparse.Namespace) -> dict:
    import tarnwik

    src = DATA / "de" / "brandenburg.csv.gz"
    if not src.exists():
        print(f"skipped: {src} is absent", file=sys.stderr)
        sys.exit(0)
    work: Path = args.work
    work.mkdir(parents=True, exist_ok=True)
    csv_path = work / f"germany-{args.copies}.csv"
    sheet = work / f"germany-{args.copies}.sheet"
    rep: dict = {"run": {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "commit": report.git_commit(),
                         "load_start": report.load(), "copies": args.copies},
                 "machine": report.machine_facts()}
    t = time.perf_counter()
    rows = write_csv(src, csv_path, args.copies)
    rep["csv_s"] = round(time.perf_counter() - t, 1)
    if not sheet.exists() or sheet.stat().st_mtime < csv_path.stat().st_mtime or args.rebuild:
        b = run_measured([sheet_tool(), "build", "-o", str(sheet), "--country", "de", str(csv_path)])
        if b["returncode"] != 0:
            sys.exit(f"the build failed: {b['stderr'][-500:]}")
        rep["build"] = {"wall_s": round(b["wall_s"], 1), "peak_rss_mib": round(b["peak_rss_kib"] / 1024)}
    inspect = json.loads(subprocess.run([sheet_tool(), "inspect", str(sheet)], capture_output=True, text=True,
                                        check=True).stdout)
    rep["sheet"] = {"bytes": sheet.stat().st_size, "streets": inspect.get("streets"),
                    "houses": inspect.get("houses"), "communes": inspect.get("communes")}

    # Records of every copy, as the generated file holds them.
    rng = random.Random(args.seed)
    box = layout(rows)
    sample = [copy_row(rng.choice(rows), rng.randrange(args.copies), box) for _ in range(args.n)]

    opens = [child(sheet, "open") for _ in range(3)]
    rep["open"] = {"wall_ms": min(o["open_ms"] for o in opens), "rss_kib": min(o["open_rss_kib"] for o in opens)}
    firsts = [child(sheet, "reverse", r["LAT"], r["LON"]) for r in sample[:3]]
    rep["reverse_first"] = {"first_ms": max(f["first_reverse_ms"] for f in firsts),
                            "second_ms": max(f["second_reverse_ms"] for f in firsts)}

    g = tarnwik.Geocoder(str(sheet))
    points = [(float(r["LAT"]), float(r["LON"])) for r in sample]
    for lat, lon in points[:50]:
        g.reverse(lat, lon, 3)
    rep["reverse_per_s"] = cpu_rate(lambda p: g.reverse(p[0], p[1], 3), points, args.seconds)

    classes = report.query_classes("de", sample, args.n, random.Random(f"{args.seed}:classes"))
    for q, _ in classes["clean"][:50]:
        g.geocode(q, 1)
    rep["classes"] = {}
    for cls, pairs in classes.items():
        queries = [q for q, _ in pairs]
        us, answers = cpu_latencies(lambda q: g.geocode(q, 1), queries)
        good = sum(report.as_expected(cls, r, a) for (_, r), a in zip(pairs, answers))
        rep["classes"][cls] = {
            "queries": len(queries), "per_s": cpu_rate(lambda q: g.geocode(q, 1), queries, args.seconds),
            "median_us": percentile(us, 50), "p99_us": percentile(us, 99), "p999_us": percentile(us, 99.9),
            "max_us": max(us), "slowest": queries[us.index(max(us))], "as_expected": good / len(queries)}
    rep["run"]["load_end"] = report.load()
    return rep


def markdown(rep: dict) -> str:
    s, run_ = rep["sheet"], rep["run"]
    L = ["# Geocoding on a Germany-sized sheet", "",
         f"`python3 bench/germany.py` — {run_['date']}, commit {run_['commit']}, "
         f"{rep['machine'].get('cpu_model', '')}; load average {run_['load_start']} at the start, "
         f"{run_['load_end']} at the end.", "",
         f"{run_['copies']} copies of the Brandenburg file side by side (streets keep their names; towns get a word "
         f"per copy, postcodes shift by {POSTCODE_SHIFT:,} per copy): {s['houses']:,} houses, {s['streets']:,} "
         f"streets, {s['communes']:,} communes, {s['bytes'] / 2**20:.0f} MiB.", ""]
    if "build" in rep:
        L += [f"Built in {rep['build']['wall_s']} s, peak {rep['build']['peak_rss_mib']} MiB.", ""]
    L += ["| measure | value |", "|---|---:|",
          f"| open, first of a process (wall) | {rep['open']['wall_ms']:.1f} ms |",
          f"| resident memory the open adds | {rep['open']['rss_kib'] / 1024:.1f} MiB |",
          f"| first reverse call of a process (wall, worst of 3) | {rep['reverse_first']['first_ms']:.1f} ms |",
          f"| second reverse call (wall, worst of 3) | {rep['reverse_first']['second_ms']:.2f} ms |",
          f"| reverse(lat, lon, 3) per second (thread CPU) | {rep['reverse_per_s']:,.0f} |", "",
          "Forward queries, `geocode(q, 1)`, thread CPU of one core:", "",
          "| class | queries | q/s | median µs | p99 µs | p99.9 µs | max µs | as expected | slowest |",
          "|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    for cls, v in rep["classes"].items():
        L.append(f"| {cls} | {v['queries']} | {v['per_s']:,.0f} | {v['median_us']:.1f} | {v['p99_us']:.1f} | "
                 f"{v['p999_us']:.1f} | {v['max_us']:.0f} | {100 * v['as_expected']:.1f} % | `{v['slowest']}` |")
    return "\n".join(L) + "\n"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--copies", type=int, default=24)
    ap.add_argument("--n", type=int, default=2000, help="records per query class")
    ap.add_argument("--seed", type=int, default=20261213)
    ap.add_argument("--seconds", type=float, default=2.0, help="measuring time per rate")
    ap.add_argument("--rebuild", action="store_true", help="build the sheet even when it is up to date")
    ap.add_argument("--work", type=Path, default=WORK / "germany")
    ap.add_argument("--out", type=Path, default=ROOT / "bench")
    args = ap.parse_args(argv)
    if not 1 <= args.copies <= len(COPY_WORDS):
        ap.error(f"--copies must lie in 1..{len(COPY_WORDS)}")
    rep = run(args)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "germany-report.json").write_text(json.dumps(rep, indent=1, ensure_ascii=False) + "\n",
                                                  encoding="utf-8")
    (args.out / "germany-report.md").write_text(markdown(rep), encoding="utf-8")
    print(markdown(rep))
    return 0


if __name__ == "__main__":
    sys.exit(main())
