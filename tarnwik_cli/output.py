"""Writers for answered queries: JSON Lines, CSV and a GeoJSON
FeatureCollection.

Each writer receives, per query, the fields that describe the query (the text,
or the point asked about) and the list of hit dicts exactly as the module
returned it, and writes them out at once so that a long batch streams.
Coordinates and distances are written with Python's shortest round-trip
form, so reading them back gives the very values the module returned. Score
and confidence are single-precision values that the module widens to float:
they are written as the shortest decimal that reads back to the same
single-precision value (0.95, not 0.949999988079071).
"""
from __future__ import annotations

import csv
import functools
import json
import math
import struct
from typing import Any, Mapping, Sequence, TextIO

Hit = Mapping[str, Any]

# Forward hit keys in the order the module inserts them; a CSV row has one
# column for each, after the query and the hit's rank.
CSV_HIT_COLUMNS = ["lat", "lon", "precision", "score", "street", "housenumber", "commune", "postcode",
                   "confidence", "flags", "region"]

FLAG_SEPARATOR = ";"


# Hit fields that the engine keeps in single precision.
SINGLE_PRECISION_FIELDS = ("score", "confidence")


def shortest_single(value: float) -> float:
    """The float whose repr is the shortest decimal that reads back, in
    single precision, to the same value as `value`: 0.949999988079071 (the
    widened 0.95f) gives 0.95. A value that single precision cannot hold
    exactly (and nan, infinities, zeros) comes back as it is."""
    if value == 0 or not math.isfinite(value):
        return value
    return _shortest_single(value)


@functools.lru_cache(maxsize=4096)  # scores and confidences repeat a lot
def _shortest_single(value: float) -> float:
    try:
        if _single(value) != value:
            return value
        for digits in range(1, 10):  # 9 significant digits always round-trip
            shorter = float(f"{value:.{digits}g}")
            try:
                if _single(shorter) == value:
                    return shorter
            except OverflowError:  # rounded up past the largest single
                continue
    except OverflowError:
        pass
    return value


def _single(value: float) -> float:
    return struct.unpack("<f", struct.pack("<f", value))[0]


def printable_hit(hit: Hit) -> dict[str, Any]:
    """The hit as it is written out: the same keys in the same order, score
    and confidence in their shortest single-precision form."""
    out = dict(hit)
    for key in SINGLE_PRECISION_FIELDS:
        value = out.get(key)
        if isinstance(value, float):
            out[key] = shortest_single(value)
    return out


def _dumps(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "))


class Writer:
    def begin(self) -> None:
        pass

    def write(self, query: Mapping[str, Any], hits: Sequence[Hit]) -> None:
        raise NotImplementedError

    def end(self) -> None:
        pass


class JsonLinesWriter(Writer):
    """One object per query and line: the query fields, then "hits"."""

    def __init__(self, out: TextIO):
        self.out = out

    def write(self, query, hits):
        self.out.write(_dumps({**query, "hits": [printable_hit(h) for h in hits]}) + "\n")


class GeoJsonWriter(Writer):
    """A FeatureCollection with one Point feature per hit, in query order and
    best hit first; a feature's properties are the query fields followed by
    the hit dict. A query without hits adds no feature. One feature per line,
    so the collection can be written while the batch runs."""

    def __init__(self, out: TextIO):
        self.out = out
        self.first = True

    def begin(self):
        self.out.write('{"type": "FeatureCollection", "features": [')

    def write(self, query, hits):
        for hit in hits:
            feature = {
                "type": "Feature",
                "geometry": {"type": "Point", "coordinates": [hit["lon"], hit["lat"]]},
                "properties": {**query, **printable_hit(hit)},
            }
            self.out.write(("\n" if self.first else ",\n") + _dumps(feature))
            self.first = False

    def end(self):
        self.out.write("\n]}\n")


class CsvWriter(Writer):
    """A header, then one row per hit (rank 1 is the best); a query without
    hits still gets one row, with an empty rank and empty hit columns, so
    every query of the input shows up in order. Flags are joined with ";"."""

    columns = ["query", "rank"] + CSV_HIT_COLUMNS

    def __init__(self, out: TextIO):
        self.csv = csv.writer(out, lineterminator="\n")

    def begin(self):
        self.csv.writerow(self.columns)

    def write(self, query, hits):
        if not hits:
            self.csv.writerow([query["query"]] + [""] * (len(self.columns) - 1))
        for rank, hit in enumerate(hits, 1):
            self.csv.writerow([query["query"], str(rank)] + hit_cells(hit))


def hit_cells(hit: Hit) -> list[str]:
    """A hit's CSV cells, one per CSV_HIT_COLUMNS entry, score and confidence
    written as printable_hit writes them."""
    hit = printable_hit(hit)
    return [_cell(hit.get(c)) for c in CSV_HIT_COLUMNS]


def _cell(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, list):
        return FLAG_SEPARATOR.join(value)
    if isinstance(value, float):
        return repr(value)
    return str(value)


WRITERS = {"jsonl": JsonLinesWriter, "csv": CsvWriter, "geojson": GeoJsonWriter}


class RowCsvWriter:
    """Whole CSV rows with their answer appended: the input's header, then
    `status` and `rank`, then the hit columns (each name led by `prefix`);
    each input row once with its best hit, or with `all_hits` once per hit.
    A row without hits keeps its status and empty hit cells. Written the
    same way by the local batch and by the Dask one, partition by
    partition, so their outputs read back alike."""

    def __init__(self, out: TextIO, header: Sequence[str], *, prefix: str = "", all_hits: bool = False):
        self.csv = csv.writer(out, lineterminator="\n")
        self.header = list(header)
        self.all_hits = all_hits
        self.prefix = prefix

    @staticmethod
    def added_columns(prefix: str = "") -> list[str]:
        return [prefix + c for c in ["status", "rank"] + CSV_HIT_COLUMNS]

    def begin(self) -> None:
        self.csv.writerow(self.header + self.added_columns(self.prefix))

    def write_row(self, row: Sequence[Any], status: str, hits: Sequence[Hit]) -> None:
        cells = [_cell(v) for v in row]
        if not hits:
            self.csv.writerow(cells + [status, ""] + [""] * len(CSV_HIT_COLUMNS))
        for rank, hit in enumerate(hits if self.all_hits else hits[:1], 1):
            self.csv.writerow(cells + [status, str(rank)] + hit_cells(hit))
