"""`tarnwik batch` with whole CSV rows, locally and on Dask (--scheduler on the
session's cluster, --workers on a cluster of its own): the same rows, the
input's cells untouched, Parquet with typed columns, progress, and the
errors.
"""
from __future__ import annotations

import csv
import io
import re
import struct
import subprocess
import sys
from pathlib import Path

import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("distributed")

import tarnwik_dask  # noqa: E402
from tarnwik import Geocoder  # noqa: E402
from tarnwik_cli.output import CSV_HIT_COLUMNS  # noqa: E402
from test_frames import answers_of, hit_of, missing  # noqa: E402

CLI = [sys.executable, "-m", "tarnwik_cli"]
ADDED = ["status", "rank"] + CSV_HIT_COLUMNS
SUMMARY = re.compile(r"^tarnwik batch: (\d+) queries, (\d+) answered, (\d+) unanswered(?: \((\d+) blank\))?, "
                     r"[\d,]+ queries/s \([\d.]+ s\)$")


def run(*args, timeout: float = 300):
    done = subprocess.run([*CLI, *map(str, args)], capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    done.out = done.stdout.decode("utf-8")
    done.err = done.stderr.decode("utf-8")
    return done


def ok(*args, **kw):
    done = run(*args, **kw)
    assert done.returncode == 0, done.err
    return done


@pytest.fixture(scope="module")
def people(tmp_path_factory, queries) -> tuple[Path, list[list[str]]]:
    """A CSV of people: an id, a name with commas, quotes and accents, the
    address (real queries, blanks among them) and a trailing column."""
    rows = [["id", "name", "address", "since"]]
    for i, q in enumerate(queries[:1500]):
        rows.append([str(i).zfill(5), f'Rossi, "Nino" {i} è', q.replace("\n", " ").replace("\t", " "), f"20{i % 100:02d}"])
    path = tmp_path_factory.mktemp("people") / "people.csv"
    with open(path, "w", encoding="utf-8", newline="") as f:
        csv.writer(f).writerows(rows)
    return path, rows


def read_parts(folder: Path, suffix: str) -> list[Path]:
    parts = sorted(folder.iterdir())
    assert parts and all(re.fullmatch(rf"part-\d{{5}}\.{suffix}", p.name) for p in parts), parts
    return parts


def single(value: float) -> float:
    """Score and confidence are written as the shortest decimal of their
    single-precision value: read back, they are widened as the module widens
    them."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def csv_rows(text: str) -> list[list[str]]:
    return list(csv.reader(io.StringIO(text, newline="")))


def check_rows(rows_out: list[list[str]], rows_in: list[list[str]], answers: list[list[dict]], all_hits: bool):
    """Each output row is its input row, whole, then status, rank and the
    hit's cells; the hits equal the module's."""
    header, body = rows_out[0], rows_out[1:]
    width = len(rows_in[0])
    assert header == rows_in[0] + ADDED
    expected_rows = [i for i, a in enumerate(answers) for _ in (a if all_hits and a else [None])]
    assert [r[:width] for r in body] == [rows_in[1 + i] for i in expected_rows]
    got = []
    for r in body:
        cells = dict(zip(ADDED, r[width:]))
        got.append({"rank": int(cells["rank"]) if cells["rank"] else None,
                    **{c: (single(float(v)) if v else None) if c in ("score", "confidence") else
                       (float(v) if v else None) if c in ("lat", "lon") else
                       (v or None) if c in ("housenumber", "flags", "region") else v
                       for c, v in cells.items() if c in CSV_HIT_COLUMNS}})
    assert answers_of(got) == \
        [a if all_hits else a[:1] for a in answers]


@pytest.mark.parametrize("k,all_hits", [(1, False), (3, True)])
def test_local_csv_keeps_rows_whole(sheet, people, tmp_path, k, all_hits):
    path, rows = people
    answers = Geocoder(sheet).geocode_many([r[2] for r in rows[1:]], k)
    out = tmp_path / "out.csv"
    done = ok("batch", sheet, path, "--column", "address", "--format", "csv", "--k", k, "-o", out,
              *(["--all-hits"] if all_hits else []))
    check_rows(csv_rows(out.read_text(encoding="utf-8")), rows, answers, all_hits)
    m = SUMMARY.match(done.err.strip())
    assert m and int(m[1]) == len(rows) - 1 and int(m[2]) == sum(map(bool, answers))


@pytest.mark.parametrize("all_hits", [False, True])
def test_dask_csv_equals_the_local_batch(client, sheet, people, tmp_path, all_hits):
    path, rows = people
    extra = ["--k", 2] + (["--all-hits"] if all_hits else [])
    local = tmp_path / "local.csv"
    ok("batch", sheet, path, "--column", "address", "--format", "csv", "-o", local, "-q", *extra)
    folder = tmp_path / "parts"
    done = ok("batch", sheet, path, "--column", "address", "--format", "csv", "-o", folder,
              "--scheduler", client.scheduler.address, "--blocksize", "20KB", *extra)
    parts = read_parts(folder, "csv")
    assert len(parts) > 3
    local_rows = csv_rows(local.read_text(encoding="utf-8"))
    merged = [local_rows[0]]
    for p in parts:
        part_rows = csv_rows(p.read_text(encoding="utf-8"))
        assert part_rows[0] == local_rows[0]
        merged += part_rows[1:]
    assert merged == local_rows
    m = SUMMARY.match(done.err.strip())
    assert m and int(m[1]) == len(rows) - 1


def test_dask_parquet_has_typed_columns_from_a_local_cluster(sheet, people, tmp_path):
    path, rows = people
    folder = tmp_path / "parquet"
    done = ok("batch", sheet, path, "--column", "address", "-o", folder, "--workers", 2, "--blocksize", "40KB",
              "--prefix", "geo_", "--progress")
    got = pd.concat([pd.read_parquet(p) for p in read_parts(folder, "parquet")], ignore_index=True)
    source = pd.read_csv(path, dtype=str, keep_default_na=False)
    expected = tarnwik_dask.geocode(source, "address", sheet, prefix="geo_")
    pd.testing.assert_frame_equal(got, expected.reset_index(drop=True), check_dtype=False)
    assert {c: str(t) for c, t in got.dtypes.items() if c in ("geo_lat", "geo_rank")} == \
        {"geo_lat": "float64", "geo_rank": "Int64"}
    answers = Geocoder(sheet).geocode_many([r[2] for r in rows[1:]], 1)
    assert [[] if missing(r["geo_rank"]) else [hit_of(r, "geo_")] for r in got.to_dict("records")] == answers
    # Progress counts partitions; the summary ends the output.
    lines = done.err.strip().splitlines()
    assert re.search(r"\d+/\d+ partitions\s+1,500 queries", lines[-2]), lines
    assert SUMMARY.match(lines[-1])


def test_dask_reads_parquet_input(client, sheet, people, tmp_path):
    path, rows = people
    source = pd.read_csv(path, dtype=str, keep_default_na=False)
    source.loc[3, "address"] = None  # a null in Parquet: an outcome of its row
    src = tmp_path / "in.parquet"
    source.to_parquet(src)
    folder = tmp_path / "out"
    ok("batch", sheet, src, "--column", "address", "--format", "csv", "-o", folder, "-q",
       "--scheduler", client.scheduler.address)
    body = [r for p in read_parts(folder, "csv") for r in csv_rows(p.read_text(encoding="utf-8"))[1:]]
    assert len(body) == len(rows) - 1
    assert body[3][2] == "" and body[3][4:6] == ["null", ""]
    assert [r[0] for r in body] == [r[0] for r in rows[1:]]


@pytest.mark.parametrize(
    "args,message",
    [
        (["--workers", "2", "-o", "{tmp}/o"], "a Dask run needs --column"),
        (["--workers", "2", "--column", "address"], "writes a directory of partitions"),
        (["--workers", "2", "--column", "address", "-o", "{tmp}/o", "--format", "jsonl"], "parquet or csv"),
        (["--column", "address", "--format", "parquet", "-o", "{tmp}/o"], "needs a Dask run"),
        (["--workers", "2", "--scheduler", "tcp://127.0.0.1:1", "--column", "address", "-o", "{tmp}/o"],
         "not allowed with"),
        (["--workers", "0", "--column", "address", "-o", "{tmp}/o"], "at least 1"),
        (["--all-hits"], "need --column"),
    ],
)
def test_usage_errors_exit_2(sheet, people, tmp_path, args, message):
    done = run("batch", sheet, people[0], *[a.format(tmp=tmp_path) for a in args])
    assert done.returncode == 2 and message in done.err, done.err
    assert not (tmp_path / "o").exists()


def test_faults_exit_1_and_write_nothing(client, sheet, people, tmp_path):
    path, _ = people
    taken = tmp_path / "taken"
    taken.mkdir()
    (taken / "mine.txt").write_text("keep me")
    cases = [
        ([sheet, path, "--column", "address", "-o", taken], "is not an empty directory"),
        ([tmp_path / "no.sheet", path, "--column", "address", "-o", tmp_path / "a"], "no.sheet"),
        ([sheet, tmp_path / "no.csv", "--column", "address", "-o", tmp_path / "b"], "no such file"),
        ([sheet, path, "--column", "street", "-o", tmp_path / "c"], "no column 'street'"),
        ([sheet, path, "--column", "address", "-o", tmp_path / "d", "--blocksize", "lots"], "not a size"),
    ]
    for args, message in cases:
        done = run("batch", *args, "--scheduler", client.scheduler.address)
        assert done.returncode == 1 and message in done.err and done.err.count("\n") == 1, done.err
    assert [p.name for p in taken.iterdir()] == ["mine.txt"]
    assert not any((tmp_path / d).exists() for d in "abcd")


@pytest.mark.parametrize("dask", [False, True])
def test_output_columns_that_clash_need_a_prefix(client, sheet, tmp_path, dask):
    src = tmp_path / "in.csv"
    src.write_text("lat,address\n1,Via Roma 1\n", encoding="utf-8")
    where = ["--scheduler", client.scheduler.address, "-o", tmp_path / "o"] if dask else []
    done = run("batch", sheet, src, "--column", "address", "--format", "csv", *where)
    assert done.returncode == 1 and "already has column 'lat'" in done.err and "--prefix" in done.err
    assert not (tmp_path / "o").exists()


def test_local_csv_refuses_a_row_longer_than_the_header(sheet, tmp_path):
    src = tmp_path / "in.csv"
    src.write_text("id,address\n1,Via Roma 1\n2,Via Roma 2,extra\n", encoding="utf-8")
    done = run("batch", sheet, src, "--column", "address", "--format", "csv", "-o", tmp_path / "out.csv")
    assert done.returncode == 1 and "line 3 has 3 fields, the header 2" in done.err
    assert not (tmp_path / "out.csv").exists()
