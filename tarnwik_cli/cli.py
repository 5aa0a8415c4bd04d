"""Command-line parsing and the subcommands of `tarnwik`."""
from __future__ import annotations

import argparse
import csv
import io
import os
import sys
import time
from typing import Any, Sequence, TextIO

from tarnwik_cli.output import WRITERS, GeoJsonWriter, JsonLinesWriter, RowCsvWriter, Writer
from tarnwik_cli.progress import Progress

PROG = "tarnwik"
CHUNK = 1024


class Failure(Exception):
    """A fault the user can fix (a sheet, a file, a coordinate): reported as
    one line on standard error, exit status 1."""


DESCRIPTION = """\
Offline street-address geocoding over a tarnwik sheet (an index file built
with tarnwik-sheet).

Output is UTF-8. JSON output has one object per query and line:
  geocode, batch:  {"query": TEXT, "hits": [HIT, ...]}
  reverse:         {"query_lat": LAT, "query_lon": LON, "hits": [HIT, ...]}
where HIT is the dict the Python module returns (lat, lon, precision, score,
street, housenumber, commune, postcode, confidence, flags, region; reverse
hits add distance_m), best first; "hits" is empty when nothing matched.
Score and confidence, single-precision values in the engine, are written as
the shortest decimal that reads back to the same single-precision value
(0.95 where the module's float is 0.949999988079071).
--geojson (or batch --format geojson) writes a FeatureCollection instead: one
Point feature per hit, whose properties are the query fields above followed by
the hit dict; a query without hits adds no feature.

Exit status: 0 on success (whether or not anything matched); 1 when the sheet
cannot be opened, the input cannot be read, the output cannot be written or a
coordinate is out of range; 2 for a usage error; 130 when interrupted."""

BATCH_DESCRIPTION = """\
Geocodes a file of queries: one query per line, or with --column one column of
a CSV file that has a header row. Blank lines (and empty cells) are queries
too, answered with no hits, so the output keeps one record per input query,
in input order. The queries are answered in chunks on the module's worker
pool (TARNWIK_THREADS sets its size).

Formats:
  jsonl    one object per query and line: {"query": TEXT, "hits": [HIT, ...]}
  csv      header query,rank,lat,lon,precision,score,street,housenumber,
           commune,postcode,confidence,flags,region; one row per hit (rank 1
           is the best), flags joined with ";"; a query without hits gets one
           row with only the query filled in
  geojson  a FeatureCollection of Point features, properties = query + hit

With --column and --format csv the rows are kept whole: every input column,
then status (found, no_match, blank), rank and the hit columns above; the
best hit per row, or with --all-hits one row per hit. --prefix names the
added columns apart from input columns of the same name.

On a Dask cluster (--workers N for a local cluster of N single-threaded
worker processes, --scheduler ADDRESS for a running one) a large CSV or
Parquet INPUT is read in partitions, each geocoded on a worker that keeps
the sheet open, and written to the directory -o as one file per partition
(--format parquet, the default there, or csv). The sheet, INPUT and -o must
be at the same paths on every worker. Needs the package's "dask" extra.

A progress bar is drawn on standard error when it is a terminal (or with
--progress); a summary line (queries answered and unanswered, queries per
second) ends the run unless --quiet is given."""


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    if value >= 1 << 64:
        raise argparse.ArgumentTypeError(f"too large: {text}")
    return value


def _chunk_size(text: str) -> int:
    value = _count(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def _coordinate(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def _delimiter(text: str) -> str:
    text = {"\\t": "\t", "tab": "\t"}.get(text, text)
    if len(text) != 1:
        raise argparse.ArgumentTypeError("must be a single character (or \\t)")
    return text


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def sheet_args(p: argparse.ArgumentParser, poi: bool = True) -> None:
        p.add_argument("sheet", metavar="SHEET", help="the address sheet")
        if poi:
            p.add_argument("--poi", metavar="SHEET", help="a POI sheet of the same country")

    p = sub.add_parser("geocode", help="geocode addresses given on the command line",
                       description="Geocodes each QUERY and writes one JSON object per query "
                                   '({"query": TEXT, "hits": [...]}) or, with --geojson, one '
                                   "FeatureCollection for all of them.")
    sheet_args(p)
    p.add_argument("queries", nargs="+", metavar="QUERY", help="a free-text postal address")
    p.add_argument("-k", "--k", type=_count, default=1, metavar="K",
                   help="hits per query, best first (default 1)")
    p.add_argument("--geojson", action="store_true", help="write a GeoJSON FeatureCollection")

    p = sub.add_parser("reverse", help="the houses nearest to a point",
                       description="Finds the K houses nearest to LAT LON (degrees) and writes "
                                   '{"query_lat": LAT, "query_lon": LON, "hits": [...]}, each hit '
                                   'with "distance_m", or with --geojson a FeatureCollection.')
    sheet_args(p, poi=False)
    p.add_argument("lat", type=_coordinate, metavar="LAT", help="latitude in degrees")
    p.add_argument("lon", type=_coordinate, metavar="LON", help="longitude in degrees")
    p.add_argument("-k", "--k", type=_count, default=3, metavar="K", help="houses to return (default 3)")
    p.add_argument("--geojson", action="store_true", help="write a GeoJSON FeatureCollection")

    p = sub.add_parser("batch", help="geocode a file of queries", description=BATCH_DESCRIPTION,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    sheet_args(p)
    p.add_argument("input", nargs="?", default="-", metavar="INPUT",
                   help="file of queries; - or nothing reads standard input")
    p.add_argument("-k", "--k", type=_count, default=1, metavar="K",
                   help="hits per query, best first (default 1)")
    p.add_argument("-f", "--format", choices=sorted([*WRITERS, "parquet"]), default=None,
                   help="output format (default jsonl; parquet on Dask, and only there)")
    p.add_argument("-c", "--column", metavar="NAME",
                   help="read INPUT as CSV with a header row and take the queries from this column")
    p.add_argument("--delimiter", type=_delimiter, default=",", metavar="CHAR",
                   help="field separator of the CSV input (default ','; \\t for tabs)")
    p.add_argument("-o", "--output", metavar="FILE", help="write here instead of standard output")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="draw a progress bar on standard error (default: when it is a terminal)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    p.add_argument("--chunk-size", type=_chunk_size, default=CHUNK, metavar="N",
                   help=f"queries handed to the worker pool at a time (default {CHUNK})")
    _batch_row_args(p)
    _add_serve_parser(sub, sheet_args)
    return parser


def _batch_row_args(p: argparse.ArgumentParser) -> None:
    p.add_argument("--all-hits", action="store_true",
                   help="with --column: one output row per hit (up to K) instead of the best hit per row")
    p.add_argument("--prefix", default="", metavar="TEXT",
                   help="with --column: put TEXT before the names of the added columns")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_chunk_size, metavar="N",
                       help="run on a local Dask cluster of N single-threaded worker processes")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the Dask cluster of this scheduler (tcp://host:8786)")
    p.add_argument("--blocksize", default="16MiB", metavar="BYTES",
                   help="on Dask: bytes of CSV input per partition (default 16MiB)")


def check_batch_usage(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    dask = args.workers is not None or args.scheduler is not None
    if (args.all_hits or args.prefix) and args.column is None:
        parser.error("--all-hits and --prefix need --column")
    if dask:
        if args.column is None:
            parser.error("a Dask run needs --column")
        if args.input == "-":
            parser.error("a Dask run reads a file (or a Parquet directory), not standard input")
        if not args.output or args.output == "-":
            parser.error("a Dask run writes a directory of partitions: give it with -o")
        if args.format in ("jsonl", "geojson"):
            parser.error("a Dask run writes --format parquet or csv")
        args.format = args.format or "parquet"
    else:
        if args.format == "parquet":
            parser.error("--format parquet needs a Dask run (--workers N or --scheduler ADDRESS)")
        args.format = args.format or "jsonl"


def _version() -> str:
    from importlib import metadata

    try:
        return metadata.version("tarnwik")
    except metadata.PackageNotFoundError:
        return "unknown"


def open_geocoder(sheet: str, poi: str | None = None):
    from tarnwik import Geocoder

    try:
        return Geocoder(sheet, poi=poi)
    except ValueError as e:  # a refused pair: the message names both countries
        raise Failure(str(e)) from None
    except OSError as e:
        message = str(e)
    # Most messages name the sheet; those about the file's layout do not.
    culprit = sheet
    if poi is not None:
        try:
            Geocoder(sheet)
            culprit = poi
        except OSError:
            pass
    if culprit not in message:
        message = f"{culprit}: {message}"
    raise Failure(message)


def _single_query_writer(geojson: bool, out: TextIO) -> Writer:
    return GeoJsonWriter(out) if geojson else JsonLinesWriter(out)


def run_geocode(args: argparse.Namespace, out: TextIO) -> None:
    g = open_geocoder(args.sheet, args.poi)
    for q in args.queries:
        _check_text(q, "query")
    writer = _single_query_writer(args.geojson, out)
    writer.begin()
    for q in args.queries:
        writer.write({"query": q}, g.geocode(q, args.k))
    writer.end()


def run_reverse(args: argparse.Namespace, out: TextIO) -> None:
    g = open_geocoder(args.sheet)
    try:
        hits = g.reverse(args.lat, args.lon, args.k)
    except ValueError as e:
        raise Failure(str(e)) from None
    writer = _single_query_writer(args.geojson, out)
    writer.begin()
    writer.write({"query_lat": args.lat, "query_lon": args.lon}, hits)
    writer.end()


def _check_text(text: str, what: str) -> None:
    # Bytes that are not UTF-8 reach us from argv as lone surrogates, which
    # the module cannot take.
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise Failure(f"{what} is not valid UTF-8: {text.encode('utf-8', 'surrogateescape')!r}") from None


# ---------------------------------------------------------------------------
# batch


def read_input(name: str) -> tuple[str, str]:
    """The whole input decoded (a leading byte-order mark dropped), and the
    name to use for it in messages."""
    label = "standard input" if name == "-" else name
    try:
        if name == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(name, "rb") as f:
                data = f.read()
    except OSError as e:
        raise Failure(f"cannot read {label}: {e.strerror or e}") from None
    try:
        return data.decode("utf-8-sig"), label
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        raise Failure(f"cannot read {label}: not UTF-8 text (line {line}, byte {e.start})") from None


def csv_header(reader, column: str, label: str) -> list[str]:
    """The header row, which must name the query column."""
    header = next(reader, None)
    if header is None:
        raise Failure(f"cannot read {label}: no CSV header row")
    if column not in header:
        raise Failure(f"cannot read {label}: no column {column!r} in the header "
                      f"({', '.join(map(repr, header))})")
    return header


def split_queries(text: str, column: str | None, delimiter: str, label: str) -> list[str]:
    if column is None:
        # Universal newlines: \n, \r\n and \r end a line; a last line needs no
        # line end.
        return [line.rstrip("\n") for line in io.StringIO(text, newline=None)]
    rows = csv.reader(io.StringIO(text, newline=""), delimiter=delimiter)
    try:
        header = csv_header(rows, column, label)
        at = header.index(column)
        return [row[at] if at < len(row) else "" for row in rows]
    except csv.Error as e:
        raise Failure(f"cannot read {label}: bad CSV at line {rows.line_num}: {e}") from None


def _open_output(path: str | None, stdout: TextIO) -> TextIO:
    if path is None or path == "-":
        return stdout
    try:
        return open(path, "w", encoding="utf-8", newline="")
    except OSError as e:
        raise Failure(f"cannot write {path}: {e.strerror or e}") from None


def run_batch(args: argparse.Namespace, out: TextIO, err: TextIO) -> None:
    if args.workers is not None or args.scheduler is not None:
        return run_batch_on_dask(args, err)
    if args.column is not None and args.format == "csv":
        return run_batch_rows(args, out, err)
    g = open_geocoder(args.sheet, args.poi)
    text, label = read_input(args.input)
    queries = split_queries(text, args.column, args.delimiter, label)
    del text

    show = args.progress if args.progress is not None else _isatty(err)
    progress = Progress(len(queries), err, in_place=_isatty(err)) if show and not args.quiet else None

    target = _open_output(args.output, out)
    try:
        writer = WRITERS[args.format](target)
        answered = blank = 0
        start = time.perf_counter()
        try:
            writer.begin()
            for at in range(0, len(queries), args.chunk_size):
                part = queries[at:at + args.chunk_size]
                for q, hits in zip(part, g.geocode_many(part, args.k)):
                    writer.write({"query": q}, hits)
                    if hits:
                        answered += 1
                    elif not q.strip():
                        blank += 1
                target.flush()
                if progress:
                    done = at + len(part)
                    progress.update(done, final=done == len(queries))
            writer.end()
            target.flush()
        except BaseException:
            if progress:
                progress.abandon()
            raise
        if progress and not queries:
            progress.update(0, final=True)
        elapsed = time.perf_counter() - start
    finally:
        if target is not out:
            target.close()

    if not args.quiet:
        n = len(queries)
        rate = n / elapsed if elapsed > 0 else 0.0
        unanswered = n - answered
        detail = f" ({blank} blank)" if blank else ""
        err.write(f"{PROG} batch: {n} queries, {answered} answered, {unanswered} unanswered{detail}, "
                  f"{rate:,.0f} queries/s ({elapsed:.2f} s)\n")
        err.flush()


def split_rows(text: str, column: str, delimiter: str, label: str) -> tuple[list[str], list[list[str]], int]:
    """The header, the rows (short ones padded with empty cells) and the
    query column's position. A row longer than the header would shift the
    added columns, so it is refused rather than cut."""
    reader = csv.reader(io.StringIO(text, newline=""), delimiter=delimiter)
    try:
        header = csv_header(reader, column, label)
        width = len(header)
        rows = []
        for row in reader:
            if len(row) > width:
                raise Failure(f"cannot read {label}: line {reader.line_num} has {len(row)} fields, "
                              f"the header {width}")
            rows.append(row + [""] * (width - len(row)))
        return header, rows, header.index(column)
    except csv.Error as e:
        raise Failure(f"cannot read {label}: bad CSV at line {reader.line_num}: {e}") from None


def row_status(query: str, hits: Sequence[Any]) -> str:
    """The status column of a whole-row answer."""
    return "found" if hits else ("blank" if not query.strip() else "no_match")


def run_batch_rows(args: argparse.Namespace, out: TextIO, err: TextIO) -> None:
    """CSV in, CSV out, each input row kept whole with its answer appended."""
    g = open_geocoder(args.sheet, args.poi)
    text, label = read_input(args.input)
    header, rows, at = split_rows(text, args.column, args.delimiter, label)
    del text
    taken = [c for c in RowCsvWriter.added_columns(args.prefix) if c in header]
    if taken:
        raise Failure(f"{label} already has column{'s' if len(taken) > 1 else ''} {', '.join(map(repr, taken))}: "
                      f"name the added columns apart with --prefix")

    show = args.progress if args.progress is not None else _isatty(err)
    progress = Progress(len(rows), err, in_place=_isatty(err)) if show and not args.quiet else None
    target = _open_output(args.output, out)
    answered = blank = 0
    start = time.perf_counter()
    try:
        writer = RowCsvWriter(target, header, prefix=args.prefix, all_hits=args.all_hits)
        try:
            writer.begin()
            for first in range(0, len(rows), args.chunk_size):
                part = rows[first:first + args.chunk_size]
                queries = [row[at] for row in part]
                for row, q, hits in zip(part, queries, g.geocode_many(queries, args.k)):
                    status = row_status(q, hits)
                    answered += status == "found"
                    blank += status == "blank"
                    writer.write_row(row, status, hits)
                target.flush()
                if progress:
                    done = first + len(part)
                    progress.update(done, final=done == len(rows))
            target.flush()
        except BaseException:
            if progress:
                progress.abandon()
            raise
        if progress and not rows:
            progress.update(0, final=True)
    finally:
        if target is not out:
            target.close()
    if not args.quiet:
        write_summary(err, len(rows), answered, blank, time.perf_counter() - start)


def write_summary(err: TextIO, n: int, answered: int, blank: int, elapsed: float) -> None:
    rate = n / elapsed if elapsed > 0 else 0.0
    detail = f" ({blank} blank)" if blank else ""
    err.write(f"{PROG} batch: {n} queries, {answered} answered, {n - answered} unanswered{detail}, "
              f"{rate:,.0f} queries/s ({elapsed:.2f} s)\n")
    err.flush()


def run_batch_on_dask(args: argparse.Namespace, err: TextIO) -> None:
    try:
        from tarnwik_dask.batch import run_on_cluster
    except ImportError as e:
        raise Failure(f"a Dask run needs the package's dask extra (pip install 'tarnwik[dask]'): {e}") from None
    show = args.progress if args.progress is not None else _isatty(err)
    n, answered, blank, elapsed = run_on_cluster(args, err, progress=show and not args.quiet, fail=Failure)
    if not args.quiet:
        write_summary(err, n, answered, blank, elapsed)


def _isatty(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


# ---------------------------------------------------------------------------
# serve

SERVE_DESCRIPTION = """\
Serves SHEET over HTTP until interrupted (Ctrl-C or SIGTERM).

  /search, /reverse   the open geocoding API's dialect (format json, jsonv2,
                      geojson; limit, addressdetails): its clients, geopy's
                      Nominatim among them, work unchanged
  /v1/geocode, /v1/reverse, /v1/batch (JSON list), /v1/batch/csv (upload)
                      the module's hit dicts, as the other commands write them
  /status, /openapi.json

Single requests run in parallel on the service's thread pool, batches on the
module's worker pool (--threads workers). One access log line per request
goes to standard error. Needs the "serve" extra: pip install 'tarnwik[serve]'."""


def _port(text: str) -> int:
    value = _count(text)
    if value > 65535:
        raise argparse.ArgumentTypeError(f"not a port number: {text}")
    return value


def _add_serve_parser(sub, sheet_args) -> None:
    p = sub.add_parser("serve", help="serve a sheet over HTTP", description=SERVE_DESCRIPTION,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    sheet_args(p)
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=_port, default=8080, help="port to listen on; 0 picks a free one (default 8080)")
    p.add_argument("--threads", type=_chunk_size, metavar="N",
                   help="batch worker threads (default: TARNWIK_THREADS, else every processor)")
    p.add_argument("--no-access-log", dest="access_log", action="store_false", help="no line per request")
    p.add_argument("--max-query", type=_chunk_size, default=1024, metavar="CHARS",
                   help="longest query text accepted (default 1024)")
    p.add_argument("--max-batch", type=_chunk_size, default=10_000, metavar="N",
                   help="most queries in one batch request (default 10000)")
    p.add_argument("--max-body", type=_chunk_size, default=8 << 20, metavar="BYTES",
                   help="largest request body, JSON or upload (default 8 MiB)")


def run_serve(args: argparse.Namespace, err: TextIO) -> None:
    # The service's dependencies are an optional extra: the other commands
    # must work without them.
    try:
        import tarnwik_serve
    except ImportError as e:
        raise Failure(f"serve needs the service's packages ({e.name or e} is missing): "
                      "pip install 'tarnwik[serve]'") from None
    # The batch pool reads its size when it is first built; a service is the
    # machine's main job, so it takes every processor unless told otherwise.
    if args.threads is not None:
        os.environ["TARNWIK_THREADS"] = str(args.threads)
    elif not os.environ.get("TARNWIK_THREADS"):
        os.environ["TARNWIK_THREADS"] = str(len(os.sched_getaffinity(0)))
    threads = int(os.environ["TARNWIK_THREADS"]) if os.environ["TARNWIK_THREADS"].isdigit() else None
    g = open_geocoder(args.sheet, args.poi)
    limits = tarnwik_serve.Limits(query_chars=args.max_query, batch_queries=args.max_batch,
                                  body_bytes=args.max_body)
    try:
        tarnwik_serve.serve(g, sheet=args.sheet, poi=args.poi, host=args.host, port=args.port, limits=limits,
                            threads=threads, access_log=args.access_log, version=_version(), err=err)
    except tarnwik_serve.CannotListen as e:
        raise Failure(str(e)) from None


# ---------------------------------------------------------------------------


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "batch":
        check_batch_usage(parser, args)
    # JSON, CSV and GeoJSON are UTF-8 whatever the locale says.
    out: Any = sys.stdout
    if hasattr(out, "reconfigure"):
        out.reconfigure(encoding="utf-8")
    err = sys.stderr
    try:
        if args.command == "geocode":
            run_geocode(args, out)
        elif args.command == "reverse":
            run_reverse(args, out)
        elif args.command == "serve":
            run_serve(args, err)
        else:
            run_batch(args, out, err)
        out.flush()
    except Failure as e:
        err.write(f"{PROG}: error: {e}\n")
        return 1
    except KeyboardInterrupt:
        err.write(f"{PROG}: interrupted\n")
        return 130
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, and keep Python from
        # complaining again when it flushes stdout at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except OSError as e:
        err.write(f"{PROG}: error: cannot write output: {e.strerror or e}\n")
        return 1
    return 0
