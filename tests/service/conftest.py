"""Fixtures of the service tests: the demo sheet and a service running on it."""
from __future__ import annotations

import sys

import pytest

from servicekit import DEMO_CSV, DEMO_REGIONS, build_sheet, start_service


@pytest.fixture(scope="session")
def demo_sheet(tmp_path_factory) -> str:
    """The demo sample with its admin regions, so hits carry "region"."""
    out = tmp_path_factory.mktemp("demo") / "demo.sheet"
    return build_sheet(out, "it", DEMO_CSV, extra=("--admin", str(DEMO_REGIONS)))


@pytest.fixture(scope="session")
def demo_service(demo_sheet, tmp_path_factory):
    service = start_service(demo_sheet, tmp_path_factory.mktemp("demo-log") / "serve.log")
    yield service
    assert service.stop() == 0, service.log_text()


def pytest_terminal_summary(terminalreporter):
    schema_tests = sys.modules.get("test_schema")
    cases = getattr(schema_tests, "CASES", None)
    if cases:
        per = ", ".join(f"{label} {n}" for label, n in sorted(cases.items()))
        terminalreporter.write_line(f"schemathesis: {sum(cases.values())} cases ({per})")
