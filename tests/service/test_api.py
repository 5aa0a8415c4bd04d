"""The service's own endpoints against the module's answers, its limits and
errors, /status, the access log, and `tarnwik serve` without the service's
packages."""
from __future__ import annotations

import csv
import io
import json
import re
import struct
import subprocess
import sys

import pytest

from servicekit import CLI, DEMO_CSV, need_service, start_service

need_service()
httpx = pytest.importorskip("httpx", reason="httpx is not installed (the test-serve extra)")

from tarnwik import Geocoder  # noqa: E402
from tarnwik_cli.output import printable_hit  # noqa: E402


@pytest.fixture(scope="module")
def g(demo_sheet) -> Geocoder:
    return Geocoder(demo_sheet)


@pytest.fixture(scope="module")
def client(demo_service):
    with httpx.Client(base_url=demo_service.url, timeout=60) as c:
        yield c


def demo_queries() -> list[str]:
    """Clean, reordered and misspelt addresses of the demo sample, a city
    alone, a blank and a hopeless query."""
    rows = list(csv.DictReader(DEMO_CSV.read_text(encoding="utf-8").splitlines()))
    out = []
    for r in rows[::23]:
        out += [f"{r['STREET']} {r['NUMBER']}, {r['POSTCODE']} {r['CITY']}",
                f"{r['NUMBER']} {r['STREET']} {r['CITY']}",
                f"{r['STREET'][:-2]}{r['STREET'][-1]} {r['NUMBER']} {r['CITY']}"]
    return out + ["Borgo Lieto", "", "nowhere at all"]


def f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def same_hits(served: list[dict], module: list[dict]) -> None:
    """The served hits are the module's, key for key and in order; score and
    confidence are the same single-precision values, written shortest."""
    assert [list(h) for h in served] == [list(h) for h in module]
    assert served == [printable_hit(h) for h in module]
    for s, m in zip(served, module):
        for key in ("score", "confidence"):
            assert f32(s[key]) == f32(m[key])


SINGLE_FIELD = re.compile(r'"(?:score|confidence)":\s*([-0-9.eE+]+)')


def test_geocode_serves_the_modules_hits(client, g):
    queries = demo_queries()
    for k in (1, 3):
        for q in queries:
            r = client.get("/v1/geocode", params={"q": q, "k": k})
            assert r.status_code == 200, r.text
            body = r.json()
            assert body["query"] == q
            same_hits(body["hits"], g.geocode(q, k))
            # The single-precision values are printed short, not widened.
            for text in SINGLE_FIELD.findall(r.text):
                assert len(text.lstrip("-0.").replace(".", "")) <= 9, text
    # The demo sample's confidences include 0.95, which widened is longer.
    assert '"confidence":0.95' in client.get("/v1/geocode", params={"q": "Via Roma 12, 15030 Valmora"}).text


@pytest.mark.parametrize("lat, lon, k, n", [(44.9078, 8.6174, 1, 1), (44.9385, 8.6712, 5, 5),
                                           (45.5, 9.5, 3, 0)])  # far from every house
def test_reverse_serves_the_modules_hits(client, g, lat, lon, k, n):
    r = client.get("/v1/reverse", params={"lat": lat, "lon": lon, "k": k})
    assert r.status_code == 200, r.text
    body = r.json()
    assert (body["query_lat"], body["query_lon"]) == (lat, lon)
    expected = g.reverse(lat, lon, k)
    assert len(expected) == n
    same_hits(body["hits"], expected)


def test_json_batch_equals_geocode_many_in_order(client, g):
    queries = demo_queries() * 3
    r = client.post("/v1/batch", params={"k": 2}, json=queries)
    assert r.status_code == 200, r.text
    body = r.json()
    assert [a["query"] for a in body] == queries
    for answer, hits in zip(body, g.geocode_many(queries, 2)):
        same_hits(answer["hits"], hits)


@pytest.mark.parametrize("column, all_hits", [(None, False), ("address", False), ("address", True)])
def test_csv_upload_answers_as_the_batch_command_does(client, demo_sheet, column, all_hits, tmp_path):
    queries = demo_queries()
    if column is None:
        upload = "\r\n".join(queries) + "\r\n"
        args = []
    else:
        buf = io.StringIO()
        w = csv.writer(buf)
        w.writerow(["id", "address"])
        w.writerows([i, q] for i, q in enumerate(queries))
        upload = buf.getvalue()
        args = ["--column", column] + (["--all-hits"] if all_hits else [])
    path = tmp_path / "in.csv"
    path.write_text(upload, encoding="utf-8", newline="")
    cli = subprocess.run([*CLI, "batch", demo_sheet, str(path), "--format", "csv", "-k", "2", "-q", *args],
                         capture_output=True, check=True)
    params = {"k": 2} | ({"column": column} if column else {}) | ({"all_hits": "true"} if all_hits else {})
    r = client.post("/v1/batch/csv", params=params,
                    files={"file": ("in.csv", ("\ufeff" + upload).encode("utf-8"), "text/csv")})
    assert r.status_code == 200, r.text
    assert r.headers["content-type"].startswith("text/csv")
    assert r.content == cli.stdout
    assert len(list(csv.reader(io.StringIO(r.text)))) > len(queries)


@pytest.fixture(scope="module")
def tight(demo_sheet, tmp_path_factory):
    """A service with small limits."""
    service = start_service(demo_sheet, tmp_path_factory.mktemp("tight") / "serve.log",
                            "--max-query", "40", "--max-batch", "4", "--max-body", "2000")
    with httpx.Client(base_url=service.url, timeout=60) as c:
        yield service, c
    assert service.stop() == 0


def _chunks(data: bytes):
    for at in range(0, len(data), 500):
        yield data[at:at + 500]


LIMIT_CASES = [
    # (method, path, request arguments, status, words of the message)
    ("GET", "/v1/geocode", {"params": {"q": "x" * 41}}, 422, "40 characters"),
    ("GET", "/search", {"params": {"q": "x" * 41}}, 422, "40 characters"),
    ("GET", "/search", {"params": {"street": "Via Roma 12", "city": "V" * 30}}, 400, "longer than 40"),
    ("POST", "/v1/batch", {"json": ["Via Roma 1"] * 5}, 422, "at most 4"),
    ("POST", "/v1/batch", {"json": ["Via Roma 1", "y" * 41]}, 422, "40 characters"),
    ("POST", "/v1/batch", {"json": ["Via Roma 1, Valmora"] * 100}, 413, "2000 bytes"),
    ("POST", "/v1/batch", {"content": _chunks(json.dumps(["Via Roma"] * 300).encode()),
                           "headers": {"content-type": "application/json"}}, 413, "2000 bytes"),
    ("POST", "/v1/batch/csv", {"files": {"file": ("q.txt", b"a\nb\nc\nd\ne\n")}}, 413, "at most 4"),
    ("POST", "/v1/batch/csv", {"files": {"file": ("q.txt", b"Via Roma 1\n" * 300)}}, 413, "2000 bytes"),
    ("POST", "/v1/batch/csv", {"files": {"file": ("q.txt", b"Via Roma\n\xff\n")}}, 400, "not UTF-8"),
    ("POST", "/v1/batch/csv", {"files": {"file": ("q.csv", b"id,addr\n1,Via Roma\n")}, "params": {"column": "x"}},
     400, "no column 'x'"),
    ("GET", "/v1/geocode", {"params": {"q": "Via Roma", "k": 101}}, 422, "100"),
    ("GET", "/v1/reverse", {"params": {"lat": 91, "lon": 8}}, 422, "less than or equal to 90"),
    ("GET", "/v1/reverse", {"params": {"lat": "nan", "lon": 8}}, 422, "finite number"),
    ("GET", "/reverse", {"params": {"lat": 45, "lon": 181}}, 422, "less than or equal to 180"),
    ("GET", "/reverse", {"params": {"lat": 45}}, 422, "lon"),
    ("GET", "/search", {"params": {}}, 400, "nothing to search for"),
    ("GET", "/search", {"params": {"q": "Via Roma", "city": "Valmora"}}, 400, "not both"),
    ("GET", "/search", {"params": {"q": "Via Roma", "format": "xml"}}, 422, "json"),
]


@pytest.mark.parametrize("method, path, kw, status, words", LIMIT_CASES,
                         ids=[f"{c[0]} {c[1]} {c[3]} {c[4]}" for c in LIMIT_CASES])
def test_limits_and_bad_requests_are_clear_4xx(tight, method, path, kw, status, words):
    service, c = tight
    r = c.request(method, path, **kw)
    assert r.status_code == status, r.text
    assert words in json.dumps(r.json()["detail"]), r.text
    # The service is unharmed.
    ok = c.get("/v1/geocode", params={"q": "Via Roma 12, Valmora"})
    assert ok.status_code == 200 and ok.json()["hits"]


def test_requests_within_the_limits_pass(tight):
    service, c = tight
    assert c.post("/v1/batch", json=["Via Roma 1"] * 4).status_code == 200
    r = c.post("/v1/batch/csv", files={"file": ("q.txt", b"a\nb\nc\nd\n")})
    assert r.status_code == 200 and r.text.count("\n") == 5


def test_status_and_openapi(client, demo_service):
    status = client.get("/status").json()
    assert status["status"] == "ok" and status["sheet"] == demo_service.sheet
    assert status["limits"] == {"query_chars": 1024, "batch_queries": 10000, "body_bytes": 8 << 20, "hits": 100}
    schema = client.get("/openapi.json").json()
    assert {"/search", "/reverse", "/v1/geocode", "/v1/reverse", "/v1/batch", "/v1/batch/csv",
            "/status"} <= set(schema["paths"])


def test_every_request_is_logged(client, demo_service):
    client.get("/v1/geocode", params={"q": "Piazza Mazzini 5 Borgo Lieto", "k": 2})
    client.get("/v1/reverse", params={"lat": 95, "lon": 0})
    text = demo_service.wait_for_log(r"GET /v1/reverse\?lat=95&lon=0\" 422")
    assert re.search(r'^\S+ \S+ 127\.0\.0\.1:\d+ "GET /v1/geocode\?q=Piazza\+Mazzini\+5\+Borgo\+Lieto&k=2" 200 '
                     r'\d+ [\d.]+ms$', text, re.M), text
    assert re.search(r'"GET /v1/reverse\?lat=95&lon=0" 422 \d+ ', text), text


def test_access_log_can_be_switched_off(demo_sheet, tmp_path):
    service = start_service(demo_sheet, tmp_path / "serve.log", "--no-access-log")
    try:
        assert httpx.get(service.url + "/v1/geocode", params={"q": "Via Roma 1"}).status_code == 200
    finally:
        assert service.stop() == 0
    assert "/v1/geocode" not in service.log_text()


# The interpreter runs the command with the service's packages made
# unimportable, as on a machine without the serve extra.
WITHOUT_SERVICE = ("import sys; sys.modules['fastapi'] = None; sys.modules['uvicorn'] = None; "
                   "from tarnwik_cli.cli import main; sys.exit(main(sys.argv[1:]))")


def test_the_command_works_without_the_service_packages(demo_sheet):
    done = subprocess.run([sys.executable, "-c", WITHOUT_SERVICE, "serve", demo_sheet], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr.startswith("tarnwik: error: serve needs the service's packages")
    assert "pip install 'tarnwik[serve]'" in done.stderr
    done = subprocess.run([sys.executable, "-c", WITHOUT_SERVICE, "geocode", demo_sheet, "Via Roma 1, Valmora"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and json.loads(done.stdout)["hits"], done.stderr


@pytest.mark.parametrize("args, message", [
    (["--poi", "/nonexistent/poi.sheet"], "poi.sheet"),
    (["--port", "70000"], "not a port number"),
    (["--host", "203.0.113.1"], "cannot listen on 203.0.113.1:0"),  # no address of this machine: bind fails
])
def test_serve_refuses_bad_arguments(demo_sheet, args, message):
    done = subprocess.run([*CLI, "serve", demo_sheet, "--port", "0", *args], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode in (1, 2) and message in done.stderr, done.stderr


def test_a_taken_port_is_reported(demo_service, demo_sheet):
    port = demo_service.url.rsplit(":", 1)[1]
    done = subprocess.run([*CLI, "serve", demo_sheet, "--port", port], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and f"cannot listen on 127.0.0.1:{port}" in done.stderr, done.stderr
