"""Load on the HTTP service over loopback: `tarnwik serve` on the real Italian
sheet (it/alessandria.csv with its postcodes), driven by a bounded
keep-alive HTTP/1.1 load loop at 1, 8 and 64 concurrent connections.

The mix is what a client of the open geocoding API sends: three /search
requests (format jsonv2, limit 1, clean house addresses of the data) to one
/reverse (a house's own position). Per concurrency: requests per second
(wall clock), p50 and p99 latency, errors (any status but 200, or a broken
connection), and the service's resident memory at the start of the phase,
after its warm-up and at its end. Side by side, in the same run:
`geocode(q, 1)` called in this process on the same queries (per second,
p99), the figure the service is measured against.

Every phase ends by itself (its duration, or its request cap); the load goes
to 127.0.0.1 only. Exit status 1 when a request failed or the service's
memory grew by more than MEMORY_SLACK_KIB from a phase's warm-up to its end.

    python3 bench/bench_serve.py            # 3 x 3 minutes -> bench/serve-report.md, .json
    python3 bench/bench_serve.py --short    # 3 x 10 seconds, report on standard output only
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import random
import re
import subprocess
import sys
import threading
import time
from pathlib import Path
from urllib.parse import urlencode

import tarnwik

from _common import ROOT, WORK, build_sheet, clean_query, country_args, need_data, percentile, records

CONCURRENCY = (1, 8, 64)
QUERIES = 5_000
MAX_REQUESTS = 2_000_000        # per phase, whatever the duration
MEMORY_SLACK_KIB = 8 * 1024     # growth of the service's RSS after warm-up still counted as flat
WARM_UP = 0.2                   # share of each phase before memory counts (threads and caches start up)
BASELINE_SECONDS = 5.0


def request_targets(rows: list[dict[str, str]]) -> list[bytes]:
    """The raw requests of the mix, in a fixed shuffled order."""
    out = []
    for i, r in enumerate(rows):
        if i % 4 == 3:
            target = "/reverse?" + urlencode({"lat": r["LAT"], "lon": r["LON"], "format": "jsonv2"})
        else:
            target = "/search?" + urlencode({"q": clean_query(r), "format": "jsonv2", "limit": 1})
        out.append(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n".encode())
    return out


def service_rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_service(sheet: Path, log: Path) -> tuple[subprocess.Popen, int]:
    err = open(log, "wb")
    proc = subprocess.Popen([sys.executable, "-m", "tarnwik_cli", "serve", str(sheet), "--host", "127.0.0.1",
                             "--port", "0", "--no-access-log"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=err)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        found = re.search(r" on http://127\.0\.0\.1:(\d+)$", log.read_text(errors="replace"), re.M)
        if found:
            return proc, int(found.group(1))
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    sys.exit(f"the service did not start:\n{log.read_text(errors='replace')}")


async def _connection(port: int, requests: list[bytes], start_at: int, stop: dict, latencies: list[float],
                      errors: list[str]) -> None:
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    i = start_at
    try:
        while not stop["now"]:
            req = requests[i % len(requests)]
            i += 1
            t = time.perf_counter()
            writer.write(req)
            head = await reader.readuntil(b"\r\n\r\n")
            status = int(head[9:12])
            length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
            await reader.readexactly(length)
            latencies.append(time.perf_counter() - t)
            if status != 200:
                errors.append(f"status {status} for {req.split(b' ')[1][:80].decode()}")
            if len(latencies) >= MAX_REQUESTS:
                stop["now"] = True
    except (OSError, asyncio.IncompleteReadError, AttributeError, ValueError) as e:
        errors.append(f"connection: {type(e).__name__}: {e}")
    finally:
        writer.close()


def run_phase(port: int, pid: int, requests: list[bytes], concurrency: int, seconds: float) -> dict:
    latencies: list[float] = []
    errors: list[str] = []
    stop = {"now": False}
    rss = []

    def sample():
        while not stop["now"]:
            rss.append(service_rss_kib(pid))
            time.sleep(0.5)

    async def main():
        tasks = [asyncio.create_task(_connection(port, requests, c * 997, stop, latencies, errors))
                 for c in range(concurrency)]
        await asyncio.sleep(seconds)
        stop["now"] = True
        await asyncio.gather(*tasks)

    sampler = threading.Thread(target=sample, daemon=True)
    start = time.perf_counter()
    sampler.start()
    asyncio.run(main())
    wall = time.perf_counter() - start
    sampler.join()
    ms = [x * 1000 for x in latencies]
    return {"concurrency": concurrency, "requests": len(latencies), "seconds": wall,
            "rps": len(latencies) / wall, "p50_ms": percentile(ms, 50), "p99_ms": percentile(ms, 99),
            "errors": len(errors), "first_errors": errors[:5],
            "rss_start_kib": rss[0] if rss else 0, "rss_warm_kib": rss[int(len(rss) * WARM_UP)] if rss else 0,
            "rss_end_kib": rss[-1] if rss else 0, "rss_max_kib": max(rss) if rss else 0}


def in_process(sheet: Path, queries: list[str], seconds: float) -> dict:
    g = tarnwik.Geocoder(str(sheet))
    for q in queries[:200]:
        g.geocode(q, 1)
    lat = []
    start = time.perf_counter()
    i = 0
    while time.perf_counter() - start < seconds:
        q = queries[i % len(queries)]
        i += 1
        t = time.perf_counter()
        g.geocode(q, 1)
        lat.append(time.perf_counter() - t)
    wall = time.perf_counter() - start
    ms = [x * 1000 for x in lat]
    return {"calls": len(lat), "per_s": len(lat) / wall, "p50_ms": percentile(ms, 50), "p99_ms": percentile(ms, 99)}


def report(result: dict) -> str:
    base = result["in_process"]
    lines = [
        "# HTTP service under load (bench/bench_serve.py)",
        "",
        f"Sheet: it/alessandria.csv; mix 3 /search : 1 /reverse; {result['seconds_per_phase']:.0f} s per "
        f"concurrency; load average at start {result['loadavg_start']}, at end {result['loadavg_end']}; "
        f"{os.cpu_count()} processors; load generator in the same machine (one Python process).",
        "",
        f"In-process `geocode(q, 1)`, one thread: {base['per_s']:,.0f} calls/s, p50 {base['p50_ms']:.3f} ms, "
        f"p99 {base['p99_ms']:.3f} ms.",
        "",
        "| connections | requests | requests/s | vs in-process | p50 ms | p99 ms | errors | RSS start MiB "
        "| RSS warm MiB | RSS end MiB |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for p in result["phases"]:
        lines.append(f"| {p['concurrency']} | {p['requests']:,} | {p['rps']:,.0f} | {p['rps'] / base['per_s']:.2f} | "
                     f"{p['p50_ms']:.2f} | {p['p99_ms']:.2f} | {p['errors']} | {p['rss_start_kib'] / 1024:.1f} | "
                     f"{p['rss_warm_kib'] / 1024:.1f} | {p['rss_end_kib'] / 1024:.1f} |")
    lines += ["", f"RSS warm: after the first {WARM_UP:.0%} of the phase. Verdict: "
                  f"{'OK' if result['ok'] else 'FAILED'} (no errors; the service's memory grows by less than "
                  f"{MEMORY_SLACK_KIB // 1024} MiB from warm to end of every phase)."]
    return "\n".join(lines) + "\n"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--short", action="store_true", help="10 seconds per concurrency, no report files")
    ap.add_argument("--seconds", type=float, help="seconds per concurrency (default 180, --short 10)")
    args = ap.parse_args()
    seconds = args.seconds or (10.0 if args.short else 180.0)

    csv_path = need_data("it", "alessandria.csv")
    sheet = WORK / "serve" / "it.sheet"
    if not sheet.exists():
        build_sheet([csv_path], sheet, *country_args("it"))
    rows = random.Random(11).sample(records(csv_path), QUERIES)
    queries = [clean_query(r) for r in rows]

    load_start = " ".join(f"{x:.2f}" for x in os.getloadavg())
    base = in_process(sheet, queries, BASELINE_SECONDS)
    print(f"in-process geocode: {base['per_s']:,.0f}/s, p99 {base['p99_ms']:.3f} ms", flush=True)

    proc, port = start_service(sheet, WORK / "serve" / "serve.log")
    phases = []
    try:
        requests = request_targets(rows)
        for c in CONCURRENCY:
            p = run_phase(port, proc.pid, requests, c, seconds)
            phases.append(p)
            print(f"{c:3d} connections: {p['rps']:8,.0f} requests/s  p50 {p['p50_ms']:7.2f} ms  "
                  f"p99 {p['p99_ms']:7.2f} ms  errors {p['errors']}  RSS {p['rss_start_kib'] / 1024:.1f} -> "
                  f"{p['rss_warm_kib'] / 1024:.1f} -> {p['rss_end_kib'] / 1024:.1f} MiB", flush=True)
            for e in p["first_errors"]:
                print(f"    {e}", flush=True)
    finally:
        proc.terminate()
        proc.wait(timeout=30)

    grown = [p for p in phases if p["rss_end_kib"] - p["rss_warm_kib"] > MEMORY_SLACK_KIB]
    ok = not any(p["errors"] for p in phases) and not grown and proc.returncode == 0
    result = {"seconds_per_phase": seconds, "in_process": base, "phases": phases, "ok": ok,
              "loadavg_start": load_start, "loadavg_end": " ".join(f"{x:.2f}" for x in os.getloadavg())}
    text = report(result)
    print()
    print(text, end="")
    if not args.short:
        (ROOT / "bench" / "serve-report.md").write_text(text, encoding="utf-8")
        (ROOT / "bench" / "serve-report.json").write_text(json.dumps(result, indent=1) + "\n", encoding="utf-8")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
