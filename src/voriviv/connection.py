"""PostgreSQL connection text: what a user types, and what GDAL is given.

A connection can be typed three ways: GDAL's ``PG:...`` text, a libpq URL
(``postgresql://user:password@host:port/dbname?sslmode=require``) or a libpq
keyword string (``host=db dbname=gis``). :func:`connection_text` turns each
into GDAL's text; what it leaves out, libpq takes from its own environment
(``PGHOST``, ``PGPORT``, ``PGDATABASE``, ``PGUSER``, ``PGPASSWORD``,
``PGSERVICE``, ``~/.pgpass``).

Everything that reads a keyword string goes through :func:`keywords`, and
everything that writes one through :func:`render`: the one place where
libpq's lexical rules are written down (and could be replaced by libpq's own
parser without touching the callers).
"""
from __future__ import annotations

import os
from pathlib import Path
from typing import Iterable, List, Tuple
from urllib.parse import parse_qsl, unquote, urlsplit

from voriviv.errors import UsageError

__all__ = ["connection_text", "keywords", "render", "quote", "url_keywords", "with_schema",
           "database", "looks_like_connection"]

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
    """The keyword/value pairs of a libpq keyword string, in their order,
    values as libpq reads them (quotes and backslash escapes resolved).

    Blanks may surround ``=``; a value ends at a blank unless quoted with
    ``'...'``; a backslash takes the next character literally. Text libpq
    would refuse is read leniently rather than rejected here (libpq says
    what is wrong when the connection is made): a word without ``=`` gets
    an empty value, an unterminated quote runs to the end.
    """
    pairs: Keywords = []
    i, n = 0, len(text)
    while i < n:
        if text[i].isspace():
            i += 1
            continue
        start = i
        while i < n and text[i] != "=" and not text[i].isspace():
            i += 1
        key = text[start:i]
        while i < n and text[i].isspace():
            i += 1
        if i >= n or text[i] != "=":
            pairs.append((key, ""))
            continue
        i += 1
        while i < n and text[i].isspace():
            i += 1
        value: List[str] = []
        quoted = i < n and text[i] == "'"
        if quoted:
            i += 1
        while i < n:
            c = text[i]
            if c == "\\":
                value.append(text[i + 1:i + 2])
                i += 2
                continue
            if (quoted and c == "'") or (not quoted and c.isspace()):
                i += 1
                break
            value.append(c)
            i += 1
        pairs.append((key, "".join(value)))
    return pairs


def url_keywords(url: str) -> Keywords:
    """The libpq keyword/value pairs of a ``postgresql://`` URL, in libpq's order
    (user, password, host, port, dbname, then the query's parameters)."""
    parts = urlsplit(url)
    netloc = parts.netloc
    pairs: Keywords = []
    if "@" in netloc:
        userinfo, netloc = netloc.rsplit("@", 1)
        user, sep, password = userinfo.partition(":")
        if user:
            pairs.append(("user", unquote(user)))
        if sep:
            pairs.append(("password", unquote(password)))
    hosts, ports = [], []
    for hostport in filter(None, netloc.split(",")):
        if hostport.startswith("["):             # [::1]:5432
            host, _, rest = hostport[1:].partition("]")
            port = rest[1:] if rest.startswith(":") else ""
        else:
            host, _, port = hostport.partition(":")
        hosts.append(unquote(host))
        ports.append(port)
    if any(hosts):
        pairs.append(("host", ",".join(hosts)))
    if any(ports):
        pairs.append(("port", ",".join(ports)))
    dbname = unquote(parts.path.lstrip("/"))
    if dbname:
        pairs.append(("dbname", dbname))
    pairs.extend(parse_qsl(parts.query, keep_blank_values=True))
    return pairs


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
        return "PG:" + render(url_keywords(text))
    if "=" in text and "://" not in text:
        return "PG:" + text
    raise UsageError(f"not a PostgreSQL connection: {connection!r} (expected PG:..., "
                     "postgresql://... or libpq keywords such as 'host=db dbname=gis')")


def with_schema(conn: str, schema: str) -> str:
    """GDAL connection text (``PG:...``) restricted to one schema: GDAL's
    ``schemas=`` parameter replaces any the text had."""
    pairs = [(k, v) for k, v in keywords(conn[3:]) if k.lower() != "schemas"]
    return "PG:" + render(pairs + [("schemas", schema)])


def database(connection: str) -> Tuple[str, str, str]:
    """(host, port, dbname) of a connection, for telling databases apart; what
    the connection leaves out is read from PGHOST, PGPORT (else 5432) and
    PGDATABASE, as libpq would."""
    words = {key.lower(): value for key, value in keywords(connection_text(connection)[3:])}
    env = os.environ
    return (words.get("host", env.get("PGHOST", "")), words.get("port", env.get("PGPORT", "5432")),
            words.get("dbname", env.get("PGDATABASE", "")))


def looks_like_connection(text: str) -> bool:
    """Whether a command-line argument names a database rather than a path."""
    lower = text.strip().lower()
    return (lower.startswith(("pg:",) + _URL_SCHEMES)
            or ("=" in text and "://" not in text and not Path(text).exists()))
