"""The HTTP application: the open geocoding API's /search and /reverse, the
project's own /v1 endpoints with the module's hit dicts, /status and the
OpenAPI schema.

Routes are plain functions, which the framework runs on its thread pool; the
module releases the interpreter lock while it searches, so requests are
answered on all cores at once. Batches go to the module's own worker pool.
"""
import io
from dataclasses import asdict, dataclass
from typing import Annotated, Any, Literal, Optional, Union

from fastapi import Body, FastAPI, File, HTTPException, Query, UploadFile
from fastapi.responses import JSONResponse, Response
from pydantic import BaseModel, Field

from tarnwik_cli.cli import Failure, row_status, split_queries, split_rows
from tarnwik_cli.output import CsvWriter, RowCsvWriter, printable_hit
from tarnwik_serve import nominatim
from tarnwik_serve.middleware import AccessLog, BodyLimit


@dataclass(frozen=True)
class Limits:
    query_chars: int = 1024       # longer texts are refused (the engine reads 1024 bytes at most)
    batch_queries: int = 10_000   # queries per batch request
    body_bytes: int = 8 << 20     # request body, JSON or CSV upload
    hits: int = 100               # k and limit (the engine returns 100 hits at most)


# ---------------------------------------------------------------------------
# Response schemas, for the OpenAPI document (responses are built as plain
# dicts: validating them again on every request would only cost time).


class Address(BaseModel):
    house_number: Optional[str] = None
    road: Optional[str] = None
    city: Optional[str] = None
    region: Optional[str] = None
    postcode: Optional[str] = None


class Place(BaseModel):
    """A result of format json (format jsonv2 names "class" "category" and
    adds place_rank, addresstype and name)."""
    lat: str
    lon: str
    class_: Optional[str] = Field(None, alias="class")
    category: Optional[str] = None
    type: str
    place_rank: Optional[int] = None
    importance: float
    addresstype: Optional[str] = None
    name: Optional[str] = None
    display_name: str
    address: Optional[Address] = None
    boundingbox: list[str] = Field(min_length=4, max_length=4)


class Point(BaseModel):
    type: Literal["Point"]
    coordinates: list[float] = Field(min_length=2, max_length=2)


class FeatureProperties(BaseModel):
    place_rank: int
    category: str
    type: str
    importance: float
    addresstype: str
    name: str
    display_name: str
    address: Optional[Address] = None


class Feature(BaseModel):
    type: Literal["Feature"]
    properties: FeatureProperties
    bbox: list[float] = Field(min_length=4, max_length=4)
    geometry: Point


class FeatureCollection(BaseModel):
    type: Literal["FeatureCollection"]
    features: list[Feature]


class NotFound(BaseModel):
    error: Literal["Unable to geocode"]


class Hit(BaseModel):
    """A hit exactly as the module returns it; score and confidence written
    as the shortest decimal of their single-precision value."""
    lat: float
    lon: float
    precision: str
    score: float
    street: str
    housenumber: Optional[str] = None
    commune: str
    postcode: str
    confidence: float
    flags: Optional[list[str]] = None
    region: Optional[str] = None


class ReverseHit(Hit):
    distance_m: float


class GeocodeAnswer(BaseModel):
    query: str
    hits: list[Hit]


class ReverseAnswer(BaseModel):
    query_lat: float
    query_lon: float
    hits: list[ReverseHit]


class Status(BaseModel):
    status: Literal["ok"]
    version: str
    sheet: str
    poi: Optional[str]
    threads: Optional[int]
    limits: dict[str, int]


class Detail(BaseModel):
    detail: Any


Format = Literal["json", "jsonv2", "geojson"]

_ERRORS = {400: {"model": Detail, "description": "bad request"}}
_BODY_ERRORS = {**_ERRORS, 413: {"model": Detail, "description": "request body or batch too large"}}


def _json(body: Any) -> JSONResponse:
    return JSONResponse(body)


def create_app(geocoder: Any, *, sheet: str, poi: str | None = None, limits: Limits = Limits(),
               threads: int | None = None, version: str = "unknown") -> Any:
    """The ASGI application answering from `geocoder` (a tarnwik.Geocoder),
    wrapped in the body limit and the access log."""
    app = FastAPI(title="tarnwik", version=version, docs_url=None, redoc_url=None,
                  description="Offline street-address geocoding over a tarnwik sheet. /search and /reverse "
                              "speak the open geocoding API's dialect; /v1 returns the module's hits.")
    g = geocoder
    Text = Annotated[str, Query(max_length=limits.query_chars)]
    OptText = Annotated[Optional[str], Query(max_length=limits.query_chars)]
    Latitude = Annotated[float, Query(ge=-90, le=90, allow_inf_nan=False, description="degrees")]
    Longitude = Annotated[float, Query(ge=-180, le=180, allow_inf_nan=False, description="degrees")]

    def reverse_hits(lat: float, lon: float, k: int) -> list[dict]:
        try:
            return g.reverse(lat, lon, k)
        except ValueError as e:  # the module's own range check, should the schema's ever differ
            raise HTTPException(400, str(e)) from None

    # -- the open geocoding API ---------------------------------------------

    @app.get("/search", response_model=Union[list[Place], FeatureCollection],
             responses=_ERRORS, tags=["geocoding API"],
             summary="Forward geocoding (free text or structured)")
    def search(q: OptText = None, format: Format = "jsonv2",
               limit: Annotated[int, Query(description="results, 1 to the hit limit (clamped)")] = 10,
               addressdetails: bool = False,
               street: OptText = None, city: OptText = None, county: OptText = None, state: OptText = None,
               postalcode: OptText = None):
        structured = nominatim.structured_query(street, city, county, state, postalcode)
        if q is not None and structured is not None:
            raise HTTPException(400, "give either q or the structured parameters, not both")
        text = q if q is not None else structured
        if text is None:
            raise HTTPException(400, "nothing to search for: give q or a structured address")
        if len(text) > limits.query_chars:
            raise HTTPException(400, f"query longer than {limits.query_chars} characters")
        hits = g.geocode(text, min(max(limit, 1), limits.hits))
        return _json(nominatim.search_body(hits, format, addressdetails))

    @app.get("/reverse", response_model=Union[Place, FeatureCollection, NotFound],
             responses=_ERRORS, tags=["geocoding API"], summary="Reverse geocoding: the nearest house")
    def reverse(lat: Latitude, lon: Longitude, format: Format = "jsonv2", addressdetails: bool = True,
                zoom: Optional[int] = None):
        # zoom picks the kind of place answered; a sheet holds houses only.
        return _json(nominatim.reverse_body(reverse_hits(lat, lon, 1), format, addressdetails))

    # -- the module's own answers -------------------------------------------

    K = Annotated[int, Query(ge=0, le=limits.hits, description="hits per query, best first")]

    @app.get("/v1/geocode", response_model=GeocodeAnswer, tags=["tarnwik"],
             summary="One query: the module's hits")
    def v1_geocode(q: Text, k: K = 1):
        return _json({"query": q, "hits": [printable_hit(h) for h in g.geocode(q, k)]})

    @app.get("/v1/reverse", response_model=ReverseAnswer, responses=_ERRORS, tags=["tarnwik"],
             summary="The houses nearest to a point, with their distances")
    def v1_reverse(lat: Latitude, lon: Longitude, k: K = 3):
        hits = reverse_hits(lat, lon, k)
        return _json({"query_lat": lat, "query_lon": lon, "hits": [printable_hit(h) for h in hits]})

    def answer_many(queries: list[str], k: int) -> list[list[dict]]:
        if len(queries) > limits.batch_queries:
            raise HTTPException(413, f"{len(queries)} queries; a batch holds at most {limits.batch_queries}")
        return g.geocode_many(queries, k)

    @app.post("/v1/batch", response_model=list[GeocodeAnswer], responses=_BODY_ERRORS, tags=["tarnwik"],
              summary="Many queries (a JSON list of texts) on the worker pool, answers in input order")
    def v1_batch(queries: Annotated[list[Annotated[str, Field(max_length=limits.query_chars)]],
                                    Body(max_length=limits.batch_queries)], k: K = 1):
        answers = answer_many(queries, k)
        return _json([{"query": q, "hits": [printable_hit(h) for h in hits]} for q, hits in zip(queries, answers)])

    @app.post("/v1/batch/csv", response_class=Response, responses={
        200: {"content": {"text/csv": {"schema": {"type": "string"}}},
              "description": "without column: header query,rank,lat,lon,...; one row per hit, one row for a query "
                             "without hits. With column: every input row whole, then status, rank and the hit "
                             "columns (the best hit, or each hit with all_hits)"},
        **_BODY_ERRORS}, tags=["tarnwik"], summary="Many queries from an uploaded file, answers as CSV")
    def v1_batch_csv(file: Annotated[UploadFile, File(description="UTF-8 text: one query per line, or CSV with "
                                                                  "a header row when column is given")],
                     k: K = 1, column: Annotated[Optional[str], Query(max_length=256)] = None,
                     delimiter: Annotated[str, Query(min_length=1, max_length=1)] = ",",
                     all_hits: bool = False):
        data = file.file.read()
        try:
            text = data.decode("utf-8-sig")
        except UnicodeDecodeError as e:
            line = data.count(b"\n", 0, e.start) + 1
            raise HTTPException(400, f"upload is not UTF-8 text (line {line}, byte {e.start})") from None
        try:
            if column is None:
                queries = split_queries(text, column, delimiter, "upload")
            else:
                # A CSV keeps its rows whole, as the batch command writes them.
                header, rows, at = split_rows(text, column, delimiter, "upload")
                taken = [c for c in RowCsvWriter.added_columns() if c in header]
                if taken:
                    raise Failure(f"upload already has the column{'s' if len(taken) > 1 else ''} "
                                  f"{', '.join(map(repr, taken))}")
                queries = [row[at] for row in rows]
        except Failure as e:
            raise HTTPException(400, str(e)) from None
        long = next((i for i, q in enumerate(queries) if len(q) > limits.query_chars), None)
        if long is not None:
            raise HTTPException(400, f"query {long + 1} longer than {limits.query_chars} characters")
        answers = answer_many(queries, k)
        out = io.StringIO()
        if column is None:
            writer = CsvWriter(out)
            writer.begin()
            for q, hits in zip(queries, answers):
                writer.write({"query": q}, hits)
            writer.end()
        else:
            rows_writer = RowCsvWriter(out, header, all_hits=all_hits)
            rows_writer.begin()
            for row, q, hits in zip(rows, queries, answers):
                rows_writer.write_row(row, row_status(q, hits), hits)
        return Response(out.getvalue(), media_type="text/csv; charset=utf-8")

    @app.get("/status", response_model=Status, tags=["service"], summary="Liveness and what is served")
    def status():
        return _json({"status": "ok", "version": version, "sheet": sheet, "poi": poi, "threads": threads,
                      "limits": asdict(limits)})

    # Older clients call the API's PHP-era paths.
    app.add_api_route("/search.php", search, methods=["GET"], include_in_schema=False)
    app.add_api_route("/reverse.php", reverse, methods=["GET"], include_in_schema=False)

    app.add_middleware(BodyLimit, limit=limits.body_bytes)
    app.add_middleware(AccessLog)
    return app
