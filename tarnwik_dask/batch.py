"""`tarnwik batch --workers N | --scheduler ADDRESS`: a CSV or Parquet input
geocoded on a Dask cluster, one output file per partition.

Each partition is read, geocoded and written by one task on a worker, so
neither the rows nor the answers pass through this process; it only counts
what the tasks report, for the progress bar and the summary.
"""
from __future__ import annotations

import collections
import logging
import os
import time
from pathlib import Path
from typing import Any, TextIO

import pandas as pd

from tarnwik_cli.output import RowCsvWriter
from tarnwik_cli.progress import Progress, _duration
from tarnwik_dask._core import (
    HIT_COLUMNS,
    _geocoder,
    _path,
    geocoded_rows,
    hits_frame,
    output_names,
    size_pool_for,
)

PARQUET_SUFFIXES = (".parquet", ".pq")


class PartitionProgress(Progress):
    """The bar counts partitions (the total is known before any is read);
    the line also shows the queries done and their rate."""

    def __init__(self, partitions: int, stream: TextIO, *, in_place: bool):
        super().__init__(partitions, stream, in_place=in_place)
        self.queries = 0

    def line(self, done: int, now: float) -> str:
        elapsed = max(now - self.start, 1e-9)
        share = done / self.total if self.total else 1.0
        filled = int(share * 28)
        text = (f"[{'#' * filled}{'-' * (28 - filled)}] {share * 100:5.1f}%  {done:,}/{self.total:,} partitions  "
                f"{self.queries:,} queries  {self.queries / elapsed:,.0f} q/s")
        if 0 < done < self.total:
            text += f"  ETA {_duration(elapsed / done * (self.total - done))}"
        else:
            text += f"  {_duration(elapsed)}"
        return text


def open_on_worker(sheet: str, poi: str | None, dask_worker=None) -> int:
    """Opens (or finds) the worker's Geocoder before any partition runs there,
    so a sheet missing on one machine fails the run at once; returns the
    worker's pid."""
    if dask_worker is not None:
        size_pool_for(dask_worker)
    _geocoder(sheet, poi)
    return os.getpid()


def write_partition(pdf: pd.DataFrame, number: int, folder: str, fmt: str, column: str, sheet: str, k: int,
                    poi: str | None, all_hits: bool, prefix: str) -> tuple[int, int, int]:
    """Geocodes one partition and writes it as part-NNNNN.parquet or .csv
    (through a temporary name, so a file that is there is whole). Returns
    the rows, the found and the blank ones."""
    rows = geocoded_rows(pdf[column].tolist(), k, lambda: _geocoder(sheet, poi))
    path = os.path.join(folder, f"part-{number:05d}.{fmt}")
    tmp = path + ".partial"
    if fmt == "parquet":
        frame, counts = hits_frame(pdf, rows, HIT_COLUMNS, prefix, all_hits)
        frame.to_parquet(tmp, index=False)
    else:
        counts = collections.Counter()
        with open(tmp, "w", encoding="utf-8", newline="") as f:
            writer = RowCsvWriter(f, [str(c) for c in pdf.columns], prefix=prefix, all_hits=all_hits)
            writer.begin()
            for cells, (status, hits) in zip(pdf.itertuples(index=False, name=None), rows):
                counts[status] += 1
                writer.write_row([_plain(v) for v in cells], status, hits)
    os.replace(tmp, path)
    return len(pdf), counts["found"], counts["blank"]


def _plain(value: Any) -> Any:
    return None if value is None or (pd.api.types.is_scalar(value) and pd.isna(value)) else value


def read_frame(path: str, column: str, delimiter: str, blocksize: str, fail):
    import dask.dataframe as dd
    from dask.utils import parse_bytes

    try:
        size = parse_bytes(blocksize)
    except (ValueError, TypeError):
        raise fail(f"--blocksize: not a size: {blocksize!r}") from None
    if not os.path.exists(path):
        raise fail(f"cannot read {path}: no such file or directory")
    try:
        if os.path.isdir(path) or path.endswith(PARQUET_SUFFIXES):
            frame = dd.read_parquet(path)
        else:
            # Every cell as the text it is, an empty cell as "" (a blank
            # query), as the local batch reads it.
            frame = dd.read_csv(path, sep=delimiter, dtype=str, keep_default_na=False, na_filter=False,
                                blocksize=size, encoding="utf-8-sig")
    except (OSError, ValueError) as e:
        raise fail(f"cannot read {path}: {e}") from None
    if column not in frame.columns:
        raise fail(f"cannot read {path}: no column {column!r} in the header "
                   f"({', '.join(map(repr, map(str, frame.columns)))})")
    return frame


def run_on_cluster(args, err: TextIO, *, progress: bool, fail) -> tuple[int, int, int, float]:
    """Runs the batch; returns (rows, found, blank, seconds). `fail` is the
    exception type for faults the user can fix."""
    import dask
    from distributed import Client, LocalCluster, as_completed

    sheet = _path(args.sheet)
    poi = None if args.poi is None else _path(args.poi)
    frame = read_frame(args.input, args.column, args.delimiter, args.blocksize, fail)
    taken = [c for c in output_names(HIT_COLUMNS, args.prefix) if c in frame.columns]
    if taken:
        raise fail(f"{args.input} already has column{'s' if len(taken) > 1 else ''} "
                   f"{', '.join(map(repr, taken))}: name the added columns apart with --prefix")
    folder = Path(args.output)
    if folder.exists() and (not folder.is_dir() or any(folder.iterdir())):
        raise fail(f"cannot write {folder}: it exists and is not an empty directory")

    cluster = None
    try:
        if args.scheduler:
            try:
                client = Client(args.scheduler, timeout="20s")
            except (OSError, TimeoutError) as e:
                raise fail(f"cannot reach the Dask scheduler at {args.scheduler}: {e}") from None
        else:
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                   dashboard_address=None, silence_logs=logging.ERROR)
            client = Client(cluster)
        with client:
            try:
                client.run(open_on_worker, sheet, poi)
            except (OSError, ValueError) as e:
                raise fail(str(e)) from None
            try:
                folder.mkdir(parents=True, exist_ok=True)
            except OSError as e:
                raise fail(f"cannot write {folder}: {e.strerror or e}") from None
            start = time.perf_counter()
            parts = frame.to_delayed()
            write = dask.delayed(write_partition, pure=False)
            tasks = [write(part, i, str(folder.resolve()), args.format, args.column, sheet, args.k, poi,
                           args.all_hits, args.prefix) for i, part in enumerate(parts)]
            bar = PartitionProgress(len(tasks), err, in_place=_isatty(err)) if progress else None
            rows = found = blank = done = 0
            futures = client.compute(tasks)
            try:
                for future in as_completed(futures):
                    n, f, b = future.result()
                    rows, found, blank, done = rows + n, found + f, blank + b, done + 1
                    if bar:
                        bar.queries = rows
                        bar.update(done, final=done == len(tasks))
            except BaseException as e:
                client.cancel(futures)
                if bar:
                    bar.abandon()
                if isinstance(e, Exception) and not isinstance(e, fail):
                    raise fail(f"a partition failed: {type(e).__name__}: {e}") from e
                raise
            if bar and not tasks:
                bar.update(0, final=True)
            return rows, found, blank, time.perf_counter() - start
    finally:
        if cluster is not None:
            cluster.close()


def _isatty(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False
