"""Keeps secrets out of everything the command writes: standard output and standard error are
replaced by streams that write every known secret as ***."""

from __future__ import annotations

import re
import sys
import urllib.parse
from typing import Any, TextIO

MASK = "***"
_BOT_PATH = re.compile(r"/bot(?!\*\*\*)[^/'\"\s]+")
# The password of a URL's user information (http://user:password@host/...).
_USERINFO_PASSWORD = re.compile(r"(\b[A-Za-z][A-Za-z0-9+.-]*://[^/?#@\s:]*:)[^/?#@\s]*@")


class Secrets:
    """The texts to hide, with the forms they take in URLs and reprs."""

    def __init__(self) -> None:
        self._texts: set[str] = set()

    def add(self, secret: str) -> None:
        if not secret.strip():
            return  # blanks hide nothing and would mangle every line
        for form in (
            secret,
            secret.strip(),
            urllib.parse.quote(secret, safe=""),
            urllib.parse.quote_plus(secret),
            repr(secret)[1:-1],
        ):
            if form:
                self._texts.add(form)

    def hide(self, text: str) -> str:
        for secret in sorted(self._texts, key=len, reverse=True):  # longest first: no partial leftovers
            text = text.replace(secret, MASK)
        # A message may quote a Bot API path cut short (urllib stops a URL at '#'), which no whole
        # form of the token matches: whatever follows /bot there is the token.
        text = _BOT_PATH.sub("/bot" + MASK, text)
        return _USERINFO_PASSWORD.sub(r"\1" + MASK + "@", text)


class RedactingStream:
    """A text stream that hides secrets, then writes and flushes (lines must not wait in a
    buffer: the journal and the demo interleave both streams)."""

    def __init__(self, stream: TextIO, secrets: Secrets) -> None:
        self._stream = stream
        self._secrets = secrets

    def write(self, text: str) -> int:
        self._stream.write(self._secrets.hide(text))
        self._stream.flush()
        return len(text)

    def flush(self) -> None:
        self._stream.flush()

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)


SECRETS = Secrets()  # the process's secrets, told by the configuration as soon as it reads them


def install(secrets: Secrets = SECRETS) -> None:
    sys.stdout = RedactingStream(sys.stdout, secrets)  # type: ignore[assignment,unused-ignore]
    sys.stderr = RedactingStream(sys.stderr, secrets)  # type: ignore[assignment,unused-ignore]
