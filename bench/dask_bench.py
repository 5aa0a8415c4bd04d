"""Batch geocoding on Dask against geocode_many in one process.

    python bench/dask_bench.py [--queries 2000000] [--data it/alessandria.csv]

Draws the queries from a real address file (street and number with
postcode and town, or in other orders, some misspelt), stores them as a
Parquet dataset of --partition-rows rows per file, and geocodes them:

  1. geocode_many in one fresh process, TARNWIK_THREADS=1 and 2, in chunks
     of --partition-rows (the time of the geocode_many calls alone);
  2. tarnwik_dask.geocode on a distributed.LocalCluster of 1 and of 2
     single-threaded worker processes, reading the Parquet files on the
     workers and counting the statuses (reading and frame building count).

It prints one table: wall time, queries per second, the ratio to one
geocode_many thread, and each worker's resident and private (USS) memory
after the run, with the private memory it had before the run (after the
same pipeline over every partition without a Geocoder: the interpreter,
Dask, pandas and pyarrow with their caches warm) and the growth beyond that. Goals: 2 workers at least 1.8x one worker on an
idle machine, and at most 50 MiB growth of private memory per worker. The
load average is printed at the start and the end.
"""
from __future__ import annotations

import argparse
import csv
import json
import logging
import os
import random
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _common import WORK, build_sheet, country_args, need_data  # noqa: E402

MiB = 1 << 20


def load() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def draw_queries(path: Path, n: int, seed: int = 1) -> list[str]:
    with open(path, newline="", encoding="utf-8") as f:
        rows = [r for r in csv.DictReader(f) if r["STREET"].strip() and r["NUMBER"].strip()]
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        r = rng.choice(rows)
        street, number, city, pc = r["STREET"], r["NUMBER"], r["CITY"], r["POSTCODE"]
        form = rng.randrange(10)
        if form < 5:
            q = f"{street} {number}, {pc} {city}".replace(" ,", ",")
        elif form < 7:
            q = f"{street} {number} {city}"
        elif form < 8:
            q = f"{number} {street}, {city}"
        elif len(street) > 4:
            i = rng.randrange(1, len(street) - 1)
            q = f"{street[:i]}{street[i + 1]}{street[i]}{street[i + 2:]} {number}, {city}"
        else:
            q = f"{street}, {city}"
        out.append(q)
    return out


def write_dataset(queries: list[str], folder: Path, rows: int) -> None:
    import pandas as pd

    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.glob("*.parquet"):
        old.unlink()
    for i in range(0, len(queries), rows):
        pd.DataFrame({"id": range(i, min(i + rows, len(queries))), "address": queries[i:i + rows]}).to_parquet(
            folder / f"part-{i // rows:05d}.parquet", index=False)


def memory() -> dict:
    """This process's resident and private memory (bytes) and its peak RSS."""
    import psutil

    info = psutil.Process().memory_full_info()
    peak = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                peak = int(line.split()[1]) * 1024
    return {"pid": os.getpid(), "rss": info.rss, "uss": info.uss, "peak": peak}


def baseline_child(sheet: str, folder: str) -> None:
    """One process, geocode_many over every file's queries in turn."""
    import pyarrow.parquet as pq

    from tarnwik import Geocoder

    g = Geocoder(sheet)
    g.geocode_many([], 1)  # the pool
    files = sorted(Path(folder).glob("*.parquet"))
    n = found = 0
    spent = 0.0
    for p in files:
        queries = pq.read_table(p, columns=["address"]).column(0).to_pylist()
        start = time.perf_counter()
        answers = g.geocode_many(queries, 1)
        spent += time.perf_counter() - start
        n += len(queries)
        found += sum(map(bool, answers))
        del answers
    print(json.dumps({"n": n, "found": found, "seconds": spent, "memory": memory()}))


def run_baseline(sheet: Path, folder: Path, threads: int) -> dict:
    env = dict(os.environ, TARNWIK_THREADS=str(threads))
    done = subprocess.run([sys.executable, __file__, "--baseline-child", str(sheet), str(folder)],
                          env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def control_partition(pdf):
    """A partition through the same steps as tarnwik_dask.geocode with every
    row unanswered and no Geocoder: what Dask, pandas and pyarrow hold on a
    worker for this work without tarnwik."""
    from tarnwik_dask._core import HIT_COLUMNS, hits_frame

    return hits_frame(pdf, (("no_match", []) for _ in range(len(pdf))), HIT_COLUMNS, "", False)[0]


def run_cluster(sheet: Path, folder: Path, workers: int) -> dict:
    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    import tarnwik_dask

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        client.wait_for_workers(workers)
        frame = dd.read_parquet(str(folder))
        control = frame.map_partitions(control_partition, meta=control_partition(frame._meta))
        control["status"].value_counts().compute()
        before = client.run(memory)
        start = time.perf_counter()
        counts = tarnwik_dask.geocode(frame, "address", str(sheet))["status"].value_counts().compute()
        seconds = time.perf_counter() - start
        after = client.run(memory)
        opens = client.run(tarnwik_dask.open_counts)
    counts = {str(k): int(v) for k, v in counts.items()}
    return {"n": sum(counts.values()), "found": counts.get("found", 0), "seconds": seconds,
            "workers": [{"before": before[a], "after": after[a], "opens": sum(opens[a].values())} for a in after]}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--queries", type=int, default=2_000_000)
    ap.add_argument("--data", default="it/alessandria.csv", help="address file under the data folder")
    ap.add_argument("--partition-rows", type=int, default=50_000)
    ap.add_argument("--baseline-child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.baseline_child:
        baseline_child(*args.baseline_child)
        return

    data = need_data(*args.data.split("/"))
    country = args.data.split("/")[0]
    work = WORK / "dask"
    print(f"load average at start: {load()} on {os.cpu_count()} processors", flush=True)
    sheet = build_sheet([data], work / f"{country}.sheet", *country_args(country))
    folder = work / "queries"
    write_dataset(draw_queries(data, args.queries), folder, args.partition_rows)
    print(f"{args.queries:,} queries from {args.data}, {args.partition_rows:,} rows per partition", flush=True)

    results = []
    for threads in (1, 2):
        r = run_baseline(sheet, folder, threads)
        results.append((f"geocode_many, 1 process, {threads} thread{'s' * (threads > 1)}", r))
        print(f"  done: {results[-1][0]}: {r['seconds']:.1f} s", flush=True)
    for workers in (1, 2):
        r = run_cluster(sheet, folder, workers)
        results.append((f"Dask, {workers} worker process{'es' * (workers > 1)} x 1 thread", r))
        print(f"  done: {results[-1][0]}: {r['seconds']:.1f} s", flush=True)

    base = results[0][1]["n"] / results[0][1]["seconds"]
    print()
    print("| run | queries | found | wall s | q/s | vs 1 thread | worker RSS MiB | worker private MiB "
          "| private before MiB | private growth MiB | sheet opens |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name, r in results:
        rate = r["n"] / r["seconds"]
        if "workers" in r:
            ws = r["workers"]
            cells = [" / ".join(f"{w['after'][key] / MiB:.0f}" for w in ws) for key in ("rss", "uss")]
            cells.append(" / ".join(f"{w['before']['uss'] / MiB:.0f}" for w in ws))
            cells.append(" / ".join(f"{(w['after']['uss'] - w['before']['uss']) / MiB:+.1f}" for w in ws))
            cells.append(" / ".join(str(w["opens"]) for w in ws))
        else:
            m = r["memory"]
            cells = [f"{m['rss'] / MiB:.0f}", f"{m['uss'] / MiB:.0f}", "", "", "1"]
        print(f"| {name} | {r['n']:,} | {r['found']:,} | {r['seconds']:.1f} | {rate:,.0f} | {rate / base:.2f} | "
              + " | ".join(cells) + " |")
    one, two = results[2][1], results[3][1]
    ratio = (two["n"] / two["seconds"]) / (one["n"] / one["seconds"])
    growth = max(w["after"]["uss"] - w["before"]["uss"] for r in (one, two) for w in r["workers"]) / MiB
    same = len({r["found"] for _, r in results}) == 1
    print()
    print(f"2 workers / 1 worker: {ratio:.2f} (goal >= 1.8 on an idle machine); "
          f"largest private growth of a worker: {growth:.1f} MiB (goal <= 50); "
          f"found counts {'identical' if same else 'DIFFER'} across runs")
    print(f"load average at end: {load()}")


if __name__ == "__main__":
    main()
