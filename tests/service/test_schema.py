"""Schemathesis generates requests from the service's own OpenAPI schema, valid
and invalid ones, and checks every answer: no server error, a documented
status code and content type, and a body that conforms to the schema. The
run is bounded (a fixed number of examples per operation, derandomised), and
the number of cases sent is shown in the test summary."""
from __future__ import annotations

import collections

import pytest

from servicekit import need_service

need_service()
schemathesis = pytest.importorskip("schemathesis", reason="schemathesis is not installed (the test-serve extra)")
from hypothesis import HealthCheck, settings  # noqa: E402

EXAMPLES_PER_OPERATION = 40

# Cases sent per operation, for the summary line.
CASES: collections.Counter[str] = collections.Counter()


# A request the schema allows may still be refused, for reasons a schema
# cannot state: /search takes q or the structured fields (not both, not
# neither); an upload must be UTF-8 and hold the column asked for; a batch
# whose texts are each short enough can still pass the body size limit.
# Anything the schema refuses must be refused, a body too large included.
CONFIG = {
    "checks": {"negative_data_rejection": {"expected-statuses": [400, 404, 405, 413, 415, 422]}},
    "operations": [
        {"include-path": "/search", "checks": {"positive_data_acceptance": {"expected-statuses": [200, 400]}}},
        {"include-path": "/v1/batch/csv",
         "checks": {"positive_data_acceptance": {"expected-statuses": [200, 400, 413]}}},
        {"include-path": "/v1/batch", "checks": {"positive_data_acceptance": {"expected-statuses": [200, 413]}}},
    ],
}


@pytest.fixture(scope="module")
def api_schema(demo_service):
    from schemathesis.config import SchemathesisConfig

    return schemathesis.openapi.from_url(demo_service.url + "/openapi.json",
                                         config=SchemathesisConfig.from_dict(CONFIG))


schema = schemathesis.pytest.from_fixture("api_schema")


@schema.parametrize()
@settings(max_examples=EXAMPLES_PER_OPERATION, deadline=None, derandomize=True, database=None,
          suppress_health_check=list(HealthCheck))
def test_the_service_meets_its_schema(case):
    CASES[case.operation.label] += 1
    case.call_and_validate()


def test_every_operation_was_exercised():
    # Runs after the generated tests (file order): each operation must have
    # been sent cases, or the run above proved nothing about it.
    labels = {"GET /search", "GET /reverse", "GET /v1/geocode", "GET /v1/reverse", "POST /v1/batch",
              "POST /v1/batch/csv", "GET /status"}
    if not CASES:
        pytest.skip("the schema run did not take place")
    assert labels <= {label for label, n in CASES.items() if n}, CASES
