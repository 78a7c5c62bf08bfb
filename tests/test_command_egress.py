"""The command's one way out masks what the module masks in its own lines, on the same texts."""

import contextlib
import sqlite3
import urllib.parse

import pytest
from command import API_KEY, TOKEN
from hypothesis import given
from hypothesis import strategies as st
from test_run_control import json_escaped, loop_error_line, percent

from ashvigil_monitor import egress
from stand_ins.server import Reply

# Two alphabets, so that neither secret is written inside the other: which one is masked first
# then never matters. Both carry what the forms change: "/", quotes, backslashes, blanks, escapes.
token_text = st.text(st.sampled_from("ab/'\"\\\u2192"), min_size=8, max_size=14)
key_text = (
    st.text(st.sampled_from("cd/ \n\x85\ud800"), min_size=8, max_size=14).map(str.strip).filter(lambda k: len(k) >= 8)
)


@given(
    pieces=st.lists(
        st.one_of(
            st.text(st.characters(exclude_characters="+:"), max_size=20),
            st.sampled_from(["T", "T!", "K", "K!", "T%", "K%", "T\\u", "K\\\\u", "T<", "K<", 'T<"', "LONG"]),
        ),
        max_size=8,
    ),
    token=token_text,
    key=key_text,
)
def test_egress_masks_as_the_module_does(av, monkeypatch, pieces, token, key):
    shown = {"T": token, "T!": repr(token)[1:-1], "K": key, "K!": repr(key)[1:-1], "LONG": "x" * 990}
    shown |= {"T%": percent(token), "K%": percent(key, upper=False), "T\\u": json_escaped(token)}
    shown |= {"K\\\\u": json_escaped(key, "\\\\"), "T<": token[: len(token) * 3 // 4], "K<": key[: len(key) * 3 // 4]}
    shown['T<"'] = shown["T<"] + '"'
    message = "".join(shown.get(p, p) for p in pieces)
    secrets = egress.Secrets()
    secrets.add(token)
    secrets.add(key)
    monkeypatch.setattr(egress, "SECRETS", secrets)
    line = loop_error_line(av, monkeypatch, message, token, {"TAOSTATS_API_KEY": key})
    assert "[burn] error: " + egress.safe(message) + "\n" == line


@pytest.mark.parametrize(
    ("text", "shown"),
    [
        ("URL can't contain control characters. '/bot123456:abc' (found at least ' ')", "'/bot***' (found"),
        ("GET http://user:pa%20ss@host/x failed", "http://user:***@host/x"),
        ("x" * 995 + "123456:abcdefghij" + "y" * 9, "x***yy ... (7 more characters)"),  # masked, then cut
    ],
)
def test_the_command_rules_beyond_the_module(text, shown, monkeypatch):
    secrets = egress.Secrets()
    secrets.add("123456:abcdefghij")
    monkeypatch.setattr(egress, "SECRETS", secrets)
    assert shown in egress.safe(text)


def written(secret):
    """The forms a server may echo a secret in: plain, percent-encoded in either case, JSON-escaped,
    with "\\/", and (where a text ends) cut to a prefix."""
    encoded = urllib.parse.quote(secret, safe="")
    return [secret, encoded, encoded.lower(), json_escaped(secret), secret.replace("/", "\\/"), secret[:12]]


ECHO = " ".join(written(TOKEN)[:-1] + written(API_KEY))  # ends with the key cut short
ECHO_PAGE = Reply.text(f"<h1>404</h1> no such path /bot{TOKEN}/sendMessage {ECHO} {TOKEN[:12]}", 404)
ECHO_KEY = Reply.json({"message": f"invalid API key {ECHO}"}, 401)


@pytest.mark.parametrize(
    ("args", "api", "bot", "told"),
    [
        (["once"], None, [ECHO_PAGE], "Telegram: HTTP 404 from the Bot API"),
        (["once"], ECHO_KEY, [], "HTTP 401: the API key was refused"),
        (["check"], ECHO_KEY, [ECHO_PAGE] * 2, None),
        (["test-message"], None, [ECHO_PAGE], None),
    ],
)
def test_no_secret_leaves_in_any_form(av, services, args, api, bot, told):
    """What servers echo never reaches the chat, the log, the outbox or the terminal."""
    services.seed_change(av)
    services.env["ASHVIGIL_FAILURE_ALERT_AFTER"] = "1"
    if api is not None:
        services.api.set_default(api)
    services.bot.script(*bot)
    done = services.run(*args)
    chat = [r.fields.get("text", "") for r in services.sends()]
    rows = []
    if args == ["once"]:
        with contextlib.closing(sqlite3.connect(services.db)) as db:
            rows = [f"{b} {e}" for b, e in db.execute("SELECT body, last_error FROM outbox")]
    shown = "\n".join([done.stdout, done.stderr, *chat, *rows])
    assert [form for form in {*written(TOKEN), *written(API_KEY)} if form in shown] == []
    if args == ["once"]:  # a chat that failed in a cycle is told in the next
        assert services.run("once").returncode == (0 if api is None else 1)
    assert told is None or any(told in text for text in services.bot.messages())
