"""The per-partition work of `tarnwik_dask` and the per-process Geocoder."""
from __future__ import annotations

import array
import collections
import math
import operator
import os
import threading
from typing import Any, Callable, Iterable, Iterator, Sequence

import numpy as np
import pandas as pd

FLAG_SEPARATOR = ";"  # as in the `tarnwik batch` CSV

# The hit's fields as typed columns, in the order the module writes them.
# Text fields absent from a hit (housenumber, flags, region) are <NA>;
# flags are joined with ";".
HIT_COLUMNS: dict[str, str] = {
    "lat": "float64", "lon": "float64", "precision": "string", "score": "float64", "street": "string",
    "housenumber": "string", "commune": "string", "postcode": "string", "confidence": "float64",
    "flags": "string", "region": "string",
}
REVERSE_COLUMNS: dict[str, str] = {**HIT_COLUMNS, "distance_m": "float64"}

# What happened to a row, in its `status` column. A row whose status is not
# "found" has <NA> in every hit column.
GEOCODE_STATUSES = (
    "found",     # at least one hit
    "no_match",  # the text was geocoded and nothing matched
    "blank",     # empty or white space only: geocoded, and nothing can match
    "null",      # a missing value (None, NaN, <NA>)
    "not_text",  # a value that is not a string (a number, bytes, ...)
    "not_utf8",  # a string that cannot be encoded as UTF-8 (a lone surrogate)
)
REVERSE_STATUSES = (
    "found", "no_match",
    "null",          # latitude or longitude missing (or a blank string)
    "not_number",    # latitude or longitude not readable as a number
    "out_of_range",  # refused by the module: beyond ±90/±180 or not finite
)
STATUSES = tuple(dict.fromkeys(GEOCODE_STATUSES + REVERSE_STATUSES))


# ---------------------------------------------------------------------------
# One Geocoder per process

_LOCK = threading.Lock()
_GEOCODERS: dict[tuple[str, str | None], Any] = {}
_OPENS: collections.Counter = collections.Counter()


def open_counts() -> dict[tuple[str, str | None], int]:
    """How many times this process has opened each (sheet, poi) pair: 1 for
    every pair a partition here has used, since the Geocoder is kept."""
    with _LOCK:
        return dict(_OPENS)


def _geocoder(sheet: str, poi: str | None):
    # Before every batch, not only at the open: the open may have happened
    # outside a task (Client.run), and the pool is built by the first batch.
    _size_pool_for_worker()
    key = (sheet, poi)
    g = _GEOCODERS.get(key)
    if g is not None:
        return g
    with _LOCK:
        g = _GEOCODERS.get(key)
        if g is None:
            from tarnwik import Geocoder

            g = Geocoder(sheet, poi=poi)
            _GEOCODERS[key] = g
            _OPENS[key] += 1
    return g


def _size_pool_for_worker() -> None:
    """geocode_many runs on the module's process-wide pool, sized when it is
    first built from TARNWIK_THREADS, else processors minus two. In a Dask
    worker that default is wrong both ways: every worker process of a host
    would start a pool as wide as the host, and N processes x (cores - 2)
    threads fight over the cores. The worker's own thread count is the
    parallelism the scheduler planned for, so the pool gets that many
    threads, unless the worker's environment names a size itself."""
    if "TARNWIK_THREADS" in os.environ:
        return
    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):
        return
    size_pool_for(worker)


def size_pool_for(worker) -> None:
    threads = getattr(getattr(worker, "state", None), "nthreads", None) or getattr(worker, "nthreads", None)
    if threads and "TARNWIK_THREADS" not in os.environ:
        os.environ["TARNWIK_THREADS"] = str(int(threads))


# ---------------------------------------------------------------------------
# Reading the input columns


def _is_null(value: Any) -> bool:
    return value is None or (pd.api.types.is_scalar(value) and bool(pd.isna(value)))


def classify_queries(values: Iterable[Any]) -> tuple[list[str | None], list[str | None]]:
    """For each value, the query text or None, and the status of the values
    that are no query (None for the others, decided by the answer)."""
    texts: list[str | None] = []
    statuses: list[str | None] = []
    for v in values:
        if isinstance(v, str):
            if not v.isascii():
                try:
                    v.encode("utf-8")
                except UnicodeEncodeError:
                    texts.append(None)
                    statuses.append("not_utf8")
                    continue
            texts.append(v if type(v) is str else str.__str__(v))
            statuses.append(None)
        else:
            texts.append(None)
            statuses.append("null" if _is_null(v) else "not_text")
    return texts, statuses


# Rows handed to geocode_many at a time. The hit dicts of a chunk are turned
# into column values (or CSV rows) before the next chunk is asked, so a
# partition of a million rows never holds a million dicts; 1024 is also the
# module's own chunk, so the pool sees the batches it would see anyway.
CHUNK = 1024


def geocoded_rows(values: Sequence[Any], k: int, geocoder: Callable[[], Any],
                  chunk: int = CHUNK) -> Iterator[tuple[str, list[dict]]]:
    """(status, hits) per value, in order. `geocoder` gives the Geocoder and
    is called only when there is a query to ask."""
    texts, statuses = classify_queries(values)
    for first in range(0, len(texts), chunk):
        part = texts[first:first + chunk]
        queries = [t for t in part if t is not None]
        answers = iter(geocoder().geocode_many(queries, k) if queries else ())
        for text, status in zip(part, statuses[first:first + chunk]):
            if text is None:
                yield status, []
            else:
                hits = next(answers)
                yield ("found" if hits else ("blank" if not text.strip() else "no_match")), hits


def reversed_rows(lats: Sequence[Any], lons: Sequence[Any], k: int,
                  geocoder: Callable[[], Any]) -> Iterator[tuple[str, list[dict]]]:
    g = None
    for a, b in zip(lats, lons):
        la, lo = _coordinate(a), _coordinate(b)
        bad = [c for c in (la, lo) if isinstance(c, str)]
        if bad:
            yield ("null" if "null" in bad else bad[0]), []
            continue
        if g is None:
            g = geocoder()
        try:
            hits = g.reverse(la, lo, k)
        except ValueError:
            yield "out_of_range", []
            continue
        yield ("found" if hits else "no_match"), hits


def _coordinate(value: Any) -> float | str:
    if _is_null(value) or (isinstance(value, str) and not value.strip()):
        return "null"
    if isinstance(value, bool):
        return "not_number"
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError):
        return "not_number"


# ---------------------------------------------------------------------------
# Typed output


def output_names(spec: dict[str, str], prefix: str) -> list[str]:
    return [prefix + "status", prefix + "rank"] + [prefix + c for c in spec]


def hits_frame(pdf: pd.DataFrame, rows: Iterable[tuple[str, list[dict]]], spec: dict[str, str], prefix: str,
               all_hits: bool) -> tuple[pd.DataFrame, collections.Counter]:
    """`pdf` with the status, the rank and the hit's fields appended, and the
    count of each status: one row per input row with its best hit, or with
    `all_hits` one row per hit (the input row repeated, index and all) and
    one for a row without."""
    take: list[int] = []
    ranks: list[Any] = []
    row_status: list[str] = []
    counts: collections.Counter = collections.Counter()
    floats = {key: array.array("d") for key, dtype in spec.items() if dtype == "float64"}
    texts = {key: _TextColumn() for key, dtype in spec.items() if dtype != "float64"}
    nan = math.nan
    for i, (status, hits) in enumerate(rows):
        counts[status] += 1
        chosen = hits if all_hits else hits[:1]
        for rank, hit in enumerate(chosen, 1):
            take.append(i)
            ranks.append(rank)
            row_status.append(status)
            for key, column in floats.items():
                column.append(hit.get(key, nan))
            for key, column in texts.items():
                value = hit.get(key)
                column.append(FLAG_SEPARATOR.join(value) if isinstance(value, list) else value)
        if not chosen:
            take.append(i)
            ranks.append(None)
            row_status.append(status)
            for column in floats.values():
                column.append(nan)
            for column in texts.values():
                column.append(None)
    out = pdf.iloc[take].copy() if all_hits else pdf.copy(deep=False)
    out[prefix + "status"] = pd.array(row_status, dtype="string")
    out[prefix + "rank"] = pd.array(ranks, dtype="Int64")
    for key in spec:
        if key in floats:
            out[prefix + key] = np.array(floats[key], dtype="float64")
        else:
            out[prefix + key] = texts[key].finish()
    return out, counts


class _TextColumn:
    """A string column built in Arrow pieces of a few thousand values: the
    hit's strings are Python objects only until their piece is packed, not
    for the whole partition."""

    PIECE = 4096

    def __init__(self):
        self.pieces: list = []
        self.pending: list[str | None] = []

    def append(self, value: str | None) -> None:
        self.pending.append(value)
        if len(self.pending) >= self.PIECE:
            self._pack()

    def _pack(self) -> None:
        import pyarrow as pa

        self.pieces.append(pa.array(self.pending, type=pa.string()))
        self.pending = []

    def finish(self):
        import pyarrow as pa

        if self.pending:
            self._pack()
        return pd.array(pd.arrays.ArrowStringArray(pa.chunked_array(self.pieces, type=pa.string())),
                        dtype="string")


# ---------------------------------------------------------------------------
# Partitions


def geocode_partition(pdf: pd.DataFrame, column: str, sheet: str, k: int, poi: str | None, all_hits: bool,
                      prefix: str) -> pd.DataFrame:
    _check_names(pdf.columns, output_names(HIT_COLUMNS, prefix))
    rows = geocoded_rows(pdf[column].tolist(), k, lambda: _geocoder(sheet, poi))
    return hits_frame(pdf, rows, HIT_COLUMNS, prefix, all_hits)[0]


def reverse_partition(pdf: pd.DataFrame, lat: str, lon: str, sheet: str, k: int, all_hits: bool,
                      prefix: str) -> pd.DataFrame:
    _check_names(pdf.columns, output_names(REVERSE_COLUMNS, prefix))
    rows = reversed_rows(pdf[lat].tolist(), pdf[lon].tolist(), k, lambda: _geocoder(sheet, None))
    return hits_frame(pdf, rows, REVERSE_COLUMNS, prefix, all_hits)[0]


# ---------------------------------------------------------------------------
# The public entry points


def geocode(frame, column: str, sheet, k: int = 1, poi=None, *, all_hits: bool = False, prefix: str = ""):
    """Geocodes the text in `column` of a Dask or pandas dataframe with
    `geocode_many`, partition by partition, and returns the frame with the
    hit columns appended (`HIT_COLUMNS`, after `status` and `rank`, each
    name led by `prefix`). The best hit per row by default; with
    `all_hits`, up to `k` rows per input row, one per hit. Every answer is
    exactly what `Geocoder(sheet, poi).geocode_many` gives for the text.

    Raises KeyError for a missing column and ValueError for a bad `k` or an
    output name the frame already has (pick a `prefix`)."""
    sheet, poi = _path(sheet), (None if poi is None else _path(poi))
    k = _check_k(k)
    _check_frame(frame, [column], output_names(HIT_COLUMNS, prefix))
    return _apply(frame, geocode_partition, column, sheet, k, poi, bool(all_hits), prefix)


def reverse(frame, lat: str, lon: str, sheet, k: int = 1, *, all_hits: bool = False, prefix: str = ""):
    """The `k` houses nearest to the point in columns `lat` and `lon` (degrees,
    numbers or numeric text), appended as in `geocode` with one more column,
    `distance_m`. The input frame usually has columns called lat and lon
    already: give a `prefix` ("hit_") for the output."""
    sheet = _path(sheet)
    k = _check_k(k)
    _check_frame(frame, [lat, lon], output_names(REVERSE_COLUMNS, prefix))
    return _apply(frame, reverse_partition, lat, lon, sheet, k, bool(all_hits), prefix)


def _apply(frame, fn, *args):
    if isinstance(frame, pd.DataFrame):
        return fn(frame, *args)
    # The schema comes from the function itself on the empty partition that
    # stands for the frame, which never opens a sheet; without it Dask would
    # run the function on made-up rows on the client.
    meta = fn(frame._meta, *args)
    return frame.map_partitions(fn, *args, meta=meta)


def _check_frame(frame, needed: list[str], outputs: list[str]) -> None:
    if not isinstance(frame, pd.DataFrame):
        try:
            import dask.dataframe as dd
        except ImportError:
            dd = None
        if dd is None or not isinstance(frame, dd.DataFrame):
            raise TypeError(f"expected a pandas or Dask DataFrame, got {type(frame).__name__}")
    columns = list(frame.columns)
    for name in needed:
        if name not in columns:
            raise KeyError(f"no column {name!r} in the frame ({', '.join(map(repr, columns))})")
    _check_names(columns, outputs)


def _check_names(columns: Iterable[Any], outputs: list[str]) -> None:
    taken = [n for n in outputs if n in set(columns)]
    if taken:
        raise ValueError(f"the frame already has column{'s' if len(taken) > 1 else ''} "
                         f"{', '.join(map(repr, taken))}: give the output a prefix (prefix=...)")


def _check_k(k: Any) -> int:
    if isinstance(k, bool):
        raise TypeError("k must be an integer, not bool")
    k = operator.index(k)
    if k < 0:
        raise ValueError(f"k must not be negative: {k}")
    return k


def _path(p: Any) -> str:
    return os.path.abspath(os.fspath(p))
