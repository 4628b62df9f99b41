"""PostgreSQL connection text: what a user types, and what GDAL is given.

A connection can be typed three ways: GDAL's ``PG:...`` text, a libpq URL
(``postgresql://user:password@host:port/dbname?sslmode=require``) or a libpq
keyword string (``host=db dbname=gis``). :func:`connection_text` turns each
into GDAL's text; what it leaves out, libpq takes from its own environment
(``PGHOST``, ``PGPORT``, ``PGDATABASE``, ``PGUSER``, ``PGPASSWORD``,
``PGSERVICE``, ``~/.pgpass``).

Everything that reads connection text goes through :func:`keywords`, which
hands it to libpq's own parser (``PQconninfoParse``, through the converter
modules: the same reading the loads themselves use), and everything that
writes one goes through :func:`render`.
"""
from __future__ import annotations

import importlib
import os
from pathlib import Path
from typing import Iterable, List, Tuple

from voriviv.errors import UsageError

__all__ = ["connection_text", "keywords", "render", "quote", "with_schema", "database",
           "looks_like_connection"]

Keywords = List[Tuple[str, str]]

_URL_SCHEMES = ("postgresql://", "postgres://")


def quote(value: str) -> str:
    """A value as libpq reads it back: quoted when it is empty or holds a blank,
    a quote or a backslash, otherwise as it is."""
    if value and not any(c in value for c in " \t\n\r\f\v'\\"):
        return value
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def render(pairs: Iterable[Tuple[str, str]]) -> str:
    """A libpq keyword string of keyword/value pairs (values quoted where needed)."""
    return " ".join(f"{key}={quote(value)}" for key, value in pairs)


def keywords(text: str) -> Keywords:
    """The parameters of connection text (GDAL's ``PG:...``, a libpq keyword string
    or a ``postgresql://`` URL) as libpq reads them: libpq's own in libpq's order,
    then GDAL's own keys (``schemas``, ``tables``, ``active_schema``). Text libpq
    refuses raises :class:`~voriviv.errors.UsageError` with libpq's words."""
    # The converter module is imported when first needed: it loads GDAL,
    # which a command line that only prints its help does not need.
    native = importlib.import_module("voriviv.geofileops.gdb")
    try:
        return [tuple(p) for p in native._connection_params(text)]
    except ValueError as e:
        raise UsageError(str(e)) from None


def connection_text(connection: str) -> str:
    """GDAL's PostgreSQL connection text for what a user typed.

    ``PG:...`` is used as it is (``PG:`` alone: all from libpq's environment),
    a URL becomes keywords, a keyword string gets the ``PG:`` prefix. Anything
    else raises :class:`~voriviv.errors.UsageError`.
    """
    text = connection.strip()
    if text[:3].upper() == "PG:":
        return text
    if text.lower().startswith(_URL_SCHEMES):
        return "PG:" + render(keywords(text))
    if "=" in text and "://" not in text:
        keywords(text)  # libpq's refusal, said before any work
        return "PG:" + text
    raise UsageError(f"not a PostgreSQL connection: {connection!r} (expected PG:..., "
                     "postgresql://... or libpq keywords such as 'host=db dbname=gis')")


def with_schema(conn: str, schema: str) -> str:
    """GDAL connection text (``PG:...``) restricted to one schema: GDAL's
    ``schemas=`` parameter replaces any the text had."""
    pairs = [(k, v) for k, v in keywords(conn) if k != "schemas"]
    return "PG:" + render(pairs + [("schemas", schema)])


def database(connection: str) -> Tuple[str, str, str]:
    """(host, port, dbname) of a connection, for telling databases apart; what
    the connection leaves out is read from PGHOST, PGPORT (else 5432) and
    PGDATABASE, as libpq would."""
    words = dict(keywords(connection_text(connection)))
    env = os.environ
    return (words.get("host", env.get("PGHOST", "")), words.get("port", env.get("PGPORT", "5432")),
            words.get("dbname", env.get("PGDATABASE", "")))


def looks_like_connection(text: str) -> bool:
    """Whether a command-line argument names a database rather than a path."""
    lower = text.strip().lower()
    return (lower.startswith(("pg:",) + _URL_SCHEMES)
            or ("=" in text and "://" not in text and not Path(text).exists()))
