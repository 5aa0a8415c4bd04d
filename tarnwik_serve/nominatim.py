"""The engine's hits in the result shapes of the widely used open geocoding
API (/search and /reverse with format json, jsonv2 or geojson), so that its
existing clients work unchanged.

Only fields with a true value here are written. There are no OpenStreetMap
objects behind a sheet's houses, so place_id, osm_type, osm_id and licence
are left out rather than invented; "importance" carries the hit's confidence
(both rank results from 0 to 1), and the bounding box of a point is the point.
"""
from __future__ import annotations

from typing import Any, Mapping, Sequence

from tarnwik_cli.output import shortest_single

Hit = Mapping[str, Any]

FORMATS = ("json", "jsonv2", "geojson")

# precision -> (class, type, place_rank). Houses, interpolated and nearby
# houses are all houses; a street of unknown kind is OSM's "highway=road";
# a commune is an administrative unit at town level.
_KINDS = {
    "house": ("place", "house", 30),
    "interp": ("place", "house", 30),
    "near": ("place", "house", 30),
    "approximate": ("place", "house", 30),
    "street": ("highway", "road", 26),
    "city": ("boundary", "administrative", 16),
}
_ADDRESSTYPE = {"place": "house", "highway": "road", "boundary": "city"}


def _kind(hit: Hit) -> tuple[str, str, int]:
    return _KINDS.get(hit["precision"], _KINDS["city"])


def address(hit: Hit) -> dict[str, str]:
    """The address details block, smallest part first, empty parts left out."""
    out: dict[str, str] = {}
    if hit.get("housenumber"):
        out["house_number"] = hit["housenumber"]
    if hit.get("street"):
        out["road"] = hit["street"]
    if hit.get("commune"):
        out["city"] = hit["commune"]
    if hit.get("region"):
        out["region"] = hit["region"]
    if hit.get("postcode"):
        out["postcode"] = hit["postcode"]
    return out


def display_name(hit: Hit) -> str:
    return ", ".join(address(hit).values())


def _name(hit: Hit) -> str:
    precision = hit["precision"]
    if precision == "street":
        return hit.get("street") or ""
    if precision == "city":
        return hit.get("commune") or ""
    return ""


def _coordinate(value: float) -> str:
    # Strings, as the API writes them; repr keeps every digit the sheet has.
    return repr(float(value))


def place(hit: Hit, fmt: str, details: bool) -> dict[str, Any]:
    """One result object of format json or jsonv2."""
    cls, typ, rank = _kind(hit)
    lat, lon = _coordinate(hit["lat"]), _coordinate(hit["lon"])
    out: dict[str, Any] = {"lat": lat, "lon": lon}
    if fmt == "jsonv2":
        out.update(category=cls, type=typ, place_rank=rank, importance=shortest_single(hit["confidence"]),
                   addresstype=_ADDRESSTYPE[cls], name=_name(hit))
    else:
        out.update({"class": cls, "type": typ, "importance": shortest_single(hit["confidence"])})
    out["display_name"] = display_name(hit)
    if details:
        out["address"] = address(hit)
    out["boundingbox"] = [lat, lat, lon, lon]
    return out


def feature(hit: Hit, details: bool) -> dict[str, Any]:
    cls, typ, rank = _kind(hit)
    props: dict[str, Any] = {
        "place_rank": rank,
        "category": cls,
        "type": typ,
        "importance": shortest_single(hit["confidence"]),
        "addresstype": _ADDRESSTYPE[cls],
        "name": _name(hit),
        "display_name": display_name(hit),
    }
    if details:
        props["address"] = address(hit)
    lat, lon = float(hit["lat"]), float(hit["lon"])
    return {
        "type": "Feature",
        "properties": props,
        "bbox": [lon, lat, lon, lat],
        "geometry": {"type": "Point", "coordinates": [lon, lat]},
    }


def search_body(hits: Sequence[Hit], fmt: str, details: bool) -> Any:
    if fmt == "geojson":
        return {"type": "FeatureCollection", "features": [feature(h, details) for h in hits]}
    return [place(h, fmt, details) for h in hits]


# What the API answers for a point with nothing near it: clients (geopy
# among them) read it as "no result".
NOT_FOUND = {"error": "Unable to geocode"}


def reverse_body(hits: Sequence[Hit], fmt: str, details: bool) -> Any:
    if fmt == "geojson":
        return {"type": "FeatureCollection", "features": [feature(h, details) for h in hits[:1]]}
    if not hits:
        return NOT_FOUND
    return place(hits[0], fmt, details)


def structured_query(street: str | None, city: str | None, county: str | None, state: str | None,
                     postalcode: str | None) -> str | None:
    """A free-text query from the structured parameters, written the way the
    engine reads addresses best ("street, postcode city, county, state");
    nothing when none is given."""
    town = " ".join(p for p in (postalcode, city) if p and p.strip())
    parts = [p for p in (street, town, county, state) if p and p.strip()]
    return ", ".join(parts) if parts else None
