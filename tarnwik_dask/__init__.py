"""Geocoding the columns of Dask and pandas dataframes with tarnwik.

    import dask.dataframe as dd, tarnwik_dask
    people = dd.read_parquet("people/")
    placed = tarnwik_dask.geocode(people, "address", "/data/it.sheet", k=1)
    placed.to_parquet("people-placed/")

`geocode` and `reverse` return the input frame with the hit's fields appended
as typed columns (see `HIT_COLUMNS`), keeping the input's index, order and
every input column; a Dask frame gives a lazy Dask frame, a pandas frame a
pandas frame (the same per-partition code runs on it). Each row also gets a
`status` column telling what happened to it (`STATUSES`), so a null, a
number or a broken string in the query column is an outcome of its row,
never a failed job.

A `Geocoder` is opened once per process, the first time a partition there
needs it, and kept for every later partition and task of that process: the
graph carries only the sheet's path, never the object. The sheet must be
readable at the same path on every worker.
"""
from __future__ import annotations

from tarnwik_dask._core import (
    GEOCODE_STATUSES,
    HIT_COLUMNS,
    REVERSE_STATUSES,
    STATUSES,
    geocode,
    open_counts,
    reverse,
)

__all__ = ["geocode", "reverse", "open_counts", "HIT_COLUMNS", "STATUSES", "GEOCODE_STATUSES",
           "REVERSE_STATUSES"]
