"""tarnwik_dask.geocode and .reverse on a real two-process LocalCluster: the
answers equal the module's row for row, the input's index, order and
columns survive, odd values and empty partitions are outcomes of their rows,
and each worker process opens a sheet once.
"""
from __future__ import annotations

import math
import os
import random
import shutil

import pytest

dd = pytest.importorskip("dask.dataframe")
pytest.importorskip("distributed")

import dask  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import tarnwik_dask  # noqa: E402
from conftest import address_rows  # noqa: E402
from tarnwik import Geocoder  # noqa: E402

HIT_KEYS = list(tarnwik_dask.HIT_COLUMNS)


def missing(value) -> bool:
    return value is pd.NA or value is None or (isinstance(value, float) and math.isnan(value))


def hit_of(row: dict, prefix: str = "", extra: tuple[str, ...] = ()) -> dict:
    """A result row's hit columns back into the dict the module returns: the
    same keys in the same order, optional ones absent."""
    hit = {}
    for key in HIT_KEYS + list(extra):
        value = row[prefix + key]
        if not missing(value):
            hit[key] = value.split(";") if key == "flags" else value
    return hit


def answers_of(rows, prefix: str = "", extra: tuple[str, ...] = ()) -> list[list[dict]]:
    """Hit lists per input row of a result (a frame or row dicts) in the
    all-hits layout: rows of one input row adjacent, ranked 1..n, or one
    row without rank."""
    out: list[list[dict]] = []
    for row in rows.to_dict("records") if isinstance(rows, pd.DataFrame) else rows:
        rank = row[prefix + "rank"]
        if missing(rank):
            out.append([])
        elif rank == 1:
            out.append([hit_of(row, prefix, extra)])
        else:
            assert rank == len(out[-1]) + 1
            out[-1].append(hit_of(row, prefix, extra))
    return out


def expected_status(query: str, hits: list) -> str:
    return "found" if hits else ("blank" if not query.strip() else "no_match")


@pytest.fixture(scope="module")
def frame(queries) -> pd.DataFrame:
    """The queries with companion columns and an index that is neither sorted
    nor a range, so a lost or reordered row shows."""
    n = len(queries)
    index = pd.Index([f"r{(i * 7919) % 100003:06d}" for i in range(n)], name="key", dtype="string")
    # Text as the "string" dtype, which Dask turns text columns into anyway.
    return pd.DataFrame({"id": np.arange(n, dtype="int64") * 3, "address": pd.array(queries, dtype="string"),
                         "note": pd.array([f"n{i}, \"q\"" for i in range(n)], dtype="string")}, index=index)


@pytest.mark.parametrize("k,all_hits", [(1, False), (3, False), (3, True)])
def test_dask_equals_geocode_many_row_for_row(client, sheet, frame, queries, k, all_hits):
    expected = Geocoder(sheet).geocode_many(queries, k)
    assert sum(map(bool, expected)) > len(queries) * 0.8 and not all(expected)
    ddf = dd.from_pandas(frame, npartitions=7, sort=False)
    got = tarnwik_dask.geocode(ddf, "address", sheet, k=k, all_hits=all_hits).compute()

    if all_hits:
        assert answers_of(got) == expected
        rows = [i for i, hits in enumerate(expected) for _ in (hits or [None])]
    else:
        assert [[] if missing(r["rank"]) else [hit_of(r)] for r in got.to_dict("records")] == \
            [hits[:1] for hits in expected]
        rows = list(range(len(queries)))
    # The input's index, order and columns, untouched, in front.
    pd.testing.assert_frame_equal(got[list(frame.columns)], frame.iloc[rows])
    assert list(got.columns) == list(frame.columns) + ["status", "rank"] + HIT_KEYS
    assert got["status"].tolist() == [expected_status(queries[i], expected[i]) for i in rows]
    # The pandas frame takes the same code path: the same frame, dtypes and all.
    pd.testing.assert_frame_equal(tarnwik_dask.geocode(frame, "address", sheet, k=k, all_hits=all_hits), got)


def test_typed_columns(client, sheet, frame):
    got = tarnwik_dask.geocode(dd.from_pandas(frame.head(300), npartitions=2), "address", sheet)
    dtypes = got.dtypes.to_dict()  # the lazy frame's schema is the computed one's
    assert dtypes == got.compute().dtypes.to_dict()
    assert {c: str(dtypes[c]) for c in ["rank"] + HIT_KEYS} == {"rank": "Int64", **tarnwik_dask.HIT_COLUMNS}


# One row per kind of odd value; each row's status is its own outcome.
ODD_VALUES = [
    ("Via Alessandro Volta 3, Alessandria", None),  # an ordinary query: found or not, decided by the module
    (None, "null"),
    (np.nan, "null"),
    (pd.NA, "null"),
    (42, "not_text"),
    (3.5, "not_text"),
    (b"Via Roma 1", "not_text"),
    (["Via Roma 1"], "not_text"),
    ("Via Roma \ud800 1", "not_utf8"),
    ("", "blank"),
    ("  \t ", "blank"),
    ("qqqq zzzz 999999", "no_match"),
]


def test_odd_values_and_an_empty_partition_are_row_outcomes(client, sheet):
    g = Geocoder(sheet)
    values = [v for v, _ in ODD_VALUES] * 3
    pdf = pd.DataFrame({"part": np.repeat([0, 1, 2], len(ODD_VALUES)), "q": pd.Series(values, dtype=object)})
    # Dask would turn an object column into text (42 into "42") unless told not to.
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(pdf, npartitions=3, sort=False)
        ddf = ddf[ddf["part"] != 1]  # the middle partition keeps no row
        assert ddf.map_partitions(len).compute().tolist() == [len(ODD_VALUES), 0, len(ODD_VALUES)]
        got = tarnwik_dask.geocode(ddf, "q", sheet, k=2).compute()
    assert got.index.tolist() == pdf.index[pdf["part"] != 1].tolist()
    for (value, status), row in zip(ODD_VALUES * 2, got.to_dict("records")):
        hits = g.geocode(value, 2) if status is None else []
        assert row["status"] == (status or expected_status(value, hits)), value
        assert ([] if missing(row["rank"]) else [hit_of(row)]) == hits[:1], value
    assert (got["status"] == "found").any()


def test_each_worker_opens_a_sheet_once_and_the_client_never(client, sheet, frame, tmp_path):
    # A copy under a fresh name, so that what this process did with the
    # session's sheet does not count.
    own = str(tmp_path / "own.sheet")
    shutil.copyfile(sheet, own)
    ddf = dd.from_pandas(frame, npartitions=24, sort=False)
    points = dd.from_pandas(pd.DataFrame({"lat": [44.91, 44.92] * 50, "lon": [8.61, 8.62] * 50}), npartitions=6)
    for k in (1, 2):
        tarnwik_dask.geocode(ddf, "address", own, k=k).compute()
        tarnwik_dask.reverse(points, "lat", "lon", own, k=k, prefix="hit_").compute()

    counts = client.run(tarnwik_dask.open_counts)
    assert len(counts) == 2
    assert all(c.get((own, None)) == 1 for c in counts.values()), counts
    assert (own, None) not in tarnwik_dask.open_counts()

    def mapped(path):
        with open("/proc/self/maps") as f:
            return sum(line.rstrip("\n").endswith(" " + path) for line in f)

    # One mapping of the sheet per worker process; the pool sized to the
    # worker's single thread.
    assert list(client.run(mapped, own).values()) == [1, 1]
    assert list(client.run(lambda: os.environ.get("TARNWIK_THREADS")).values()) == ["1", "1"]


def test_reverse_equals_the_module_with_row_outcomes(client, sheet):
    g = Geocoder(sheet)
    rng = random.Random(7)
    rows = rng.sample(address_rows(), 400)
    points = [(float(r["LAT"]) + rng.uniform(-3e-4, 3e-4), float(r["LON"]) + rng.uniform(-3e-4, 3e-4))
              for r in rows]
    odd = [(None, 8.6, "null"), (44.9, np.nan, "null"), ("", "8.6", "null"), ("north", 8.6, "not_number"),
           (44.9, b"x", "not_number"), (True, 8.6, "not_number"), (91.0, 8.6, "out_of_range"),
           (44.9, math.inf, "out_of_range"), ("44.91", " 8.615 ", None), (0.0, 0.0, None)]
    lat = [p[0] for p in points] + [o[0] for o in odd]
    lon = [p[1] for p in points] + [o[1] for o in odd]
    pdf = pd.DataFrame({"lat": pd.Series(lat, dtype=object), "lon": pd.Series(lon, dtype=object)})
    got = tarnwik_dask.reverse(dd.from_pandas(pdf, npartitions=5, sort=False), "lat", "lon", sheet, k=2,
                               all_hits=True, prefix="hit_").compute()
    statuses = [None] * len(points) + [o[2] for o in odd]
    expected = [g.reverse(float(a), float(b), 2) if s is None else [] for a, b, s in zip(lat, lon, statuses)]
    assert answers_of(got, "hit_", ("distance_m",)) == expected
    per_row = got.groupby(level=0, sort=False)["hit_status"].first().tolist()
    assert per_row == [s or ("found" if e else "no_match") for s, e in zip(statuses, expected)]
    assert per_row.count("found") >= len(points)


@pytest.mark.parametrize(
    "call,error,words",
    [
        (lambda f, s: tarnwik_dask.geocode(f, "street", s), KeyError, "no column 'street'"),
        (lambda f, s: tarnwik_dask.geocode(f.rename(columns={"id": "lat"}), "address", s), ValueError,
         "already has column 'lat'"),
        (lambda f, s: tarnwik_dask.geocode(f.assign(x_status=1), "address", s, prefix="x_"), ValueError,
         "already has column 'x_status'"),
        (lambda f, s: tarnwik_dask.reverse(f.assign(lat=1.0, lon=2.0), "lat", "lon", s), ValueError,
         "already has columns 'lat', 'lon'"),
        (lambda f, s: tarnwik_dask.geocode(f, "address", s, k=-1), ValueError, "k must not be negative"),
        (lambda f, s: tarnwik_dask.geocode(f, "address", s, k=1.5), TypeError, "integer"),
        (lambda f, s: tarnwik_dask.geocode(f["address"], "address", s), TypeError, "expected a pandas or Dask"),
    ],
)
@pytest.mark.parametrize("kind", ["pandas", "dask"])
def test_bad_calls_fail_before_any_work(sheet, frame, call, error, words, kind):
    f = frame.head(50)
    if kind == "dask":
        f = dd.from_pandas(f, npartitions=2)
    with pytest.raises(error, match=words):
        call(f, sheet)


def test_a_prefix_keeps_input_columns_of_the_same_names(client, sheet, frame):
    pdf = frame.head(200).rename(columns={"id": "lat", "note": "status"})
    got = tarnwik_dask.geocode(dd.from_pandas(pdf, npartitions=2, sort=False), "address", sheet,
                               prefix="geo_").compute()
    pd.testing.assert_frame_equal(got[["lat", "address", "status"]], pdf)
    expected = Geocoder(sheet).geocode_many(pdf["address"].tolist(), 1)
    assert [[] if missing(r["geo_rank"]) else [hit_of(r, "geo_")] for r in got.to_dict("records")] == expected


def test_a_sheet_missing_on_the_workers_fails_the_job_naming_it(client, frame, tmp_path):
    missing = tmp_path / "nowhere.sheet"
    with pytest.raises(OSError, match="nowhere.sheet"):
        tarnwik_dask.geocode(dd.from_pandas(frame.head(20), npartitions=2), "address", missing).compute()
