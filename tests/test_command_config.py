"""The command's configuration: validation before anything is sent, secrets from files and env
files, and secrets kept out of every line it writes."""

import importlib.metadata
import os
import re
import stat
import subprocess
import sys
import urllib.parse

import pytest
from command import API_KEY, CHAT, COMMAND, TOKEN

from ashvigil_monitor import cli, config, config_file, egress
from ashvigil_monitor.config import VARIABLES
from ashvigil_monitor.errors import ConfigError
from stand_ins.server import Reply
from stand_ins.telegram import refused


@pytest.mark.parametrize(
    ("env", "named"),
    [
        ({"ASHVIGIL_THRESHOLD": "nan"}, "ASHVIGIL_THRESHOLD"),
        ({"ASHVIGIL_THRESHOLD": "inf"}, "ASHVIGIL_THRESHOLD"),
        ({"ASHVIGIL_THRESHOLD": "-1"}, "ASHVIGIL_THRESHOLD"),
        ({"ASHVIGIL_THRESHOLD": "a lot"}, "ASHVIGIL_THRESHOLD"),
        ({"ASHVIGIL_INTERVAL_MINUTES": "inf"}, "ASHVIGIL_INTERVAL_MINUTES"),
        ({"ASHVIGIL_INTERVAL_MINUTES": "0"}, "ASHVIGIL_INTERVAL_MINUTES"),
        ({"ASHVIGIL_INTERVAL_MINUTES": "-5"}, "ASHVIGIL_INTERVAL_MINUTES"),
        ({"ASHVIGIL_CHAT_ID": "my chat"}, "ASHVIGIL_CHAT_ID"),
        ({"ASHVIGIL_CHAT_ID": "12a"}, "ASHVIGIL_CHAT_ID"),
        ({"ASHVIGIL_CHAT_ID": ""}, "ASHVIGIL_CHAT_ID"),
        ({"TAOSTATS_API_KEY": " "}, "TAOSTATS_API_KEY"),
        ({"ASHVIGIL_BOT_TOKEN": ""}, "ASHVIGIL_BOT_TOKEN"),
        ({"ASHVIGIL_BOT_TOKEN_FILE": "/nonexistent/token"}, "ASHVIGIL_BOT_TOKEN_FILE"),  # both set
        ({"ASHVIGIL_BOT_TOKEN": "", "ASHVIGIL_BOT_TOKEN_FILE": "/nonexistent/token"}, "ASHVIGIL_BOT_TOKEN_FILE"),
        ({"ASHVIGIL_TELEGRAM_API": "ftp://example.org"}, "ASHVIGIL_TELEGRAM_API"),
        ({"ASHVIGIL_HEARTBEAT_URL": "hc-ping.com/abc"}, "ASHVIGIL_HEARTBEAT_URL"),
        ({"ASHVIGIL_STATE_PATH": "/proc/version/state.json"}, "ASHVIGIL_STATE_PATH"),
        ({"ASHVIGIL_OUTBOX_MAX_AGE_HOURS": "0"}, "ASHVIGIL_OUTBOX_MAX_AGE_HOURS"),
        ({"ASHVIGIL_COMPARE": "sometimes"}, "ASHVIGIL_COMPARE"),
        ({"ASHVIGIL_SUBNETS": "5-3"}, "ASHVIGIL_SUBNETS"),
        ({"ASHVIGIL_EXCLUDE_SUBNETS": "1,x"}, "ASHVIGIL_EXCLUDE_SUBNETS"),
        ({"ASHVIGIL_SUBNET_THRESHOLDS": "12=abc"}, "ASHVIGIL_SUBNET_THRESHOLDS"),
        ({"ASHVIGIL_SUBNET_THRESHOLDS": "12"}, "ASHVIGIL_SUBNET_THRESHOLDS"),
        ({"ASHVIGIL_DIRECTION": "sideways"}, "ASHVIGIL_DIRECTION"),
        ({"ASHVIGIL_REPORT_NEW_AND_GONE": "maybe"}, "ASHVIGIL_REPORT_NEW_AND_GONE"),
        ({"ASHVIGIL_FAILURE_ALERT_AFTER": "1.5"}, "ASHVIGIL_FAILURE_ALERT_AFTER"),
        ({"ASHVIGIL_QUIET_HOURS": "22:00"}, "ASHVIGIL_QUIET_HOURS"),
        ({"ASHVIGIL_QUIET_HOURS": "25:00-07:00"}, "ASHVIGIL_QUIET_HOURS"),
        ({"ASHVIGIL_TIMEZONE": "Mars/Olympus"}, "ASHVIGIL_TIMEZONE"),
        ({"ASHVIGIL_HISTORY_DAYS": "0"}, "ASHVIGIL_HISTORY_DAYS"),
        ({"ASHVIGIL_HISTORY_DAYS": "inf"}, "ASHVIGIL_HISTORY_DAYS"),
        ({"ASHVIGIL_ALERT_CHARTS": "2"}, "ASHVIGIL_ALERT_CHARTS"),
        ({"ASHVIGIL_DIGEST_AT": "24:00"}, "ASHVIGIL_DIGEST_AT"),
        ({"ASHVIGIL_DIGEST_AT": "9am"}, "ASHVIGIL_DIGEST_AT"),
        ({"ASHVIGIL_TIMEZONE": "../../etc/passwd"}, "ASHVIGIL_TIMEZONE"),
        ({"ASHVIGIL_TIMEZONE": "America"}, "ASHVIGIL_TIMEZONE"),
    ],
)
def test_invalid_configuration_is_refused_naming_the_variable(tmp_path, env, named):
    with pytest.raises(ConfigError) as refused:
        config.load({**_valid(tmp_path), **env}, found=lambda _: None)
    assert named in str(refused.value)
    assert refused.value.setting == named


def _valid(tmp_path):
    return {
        "TAOSTATS_API_KEY": API_KEY,
        "ASHVIGIL_BOT_TOKEN": TOKEN,
        "ASHVIGIL_CHAT_ID": CHAT,
        "ASHVIGIL_STATE_PATH": str(tmp_path / "state.json"),
    }


@pytest.mark.parametrize(
    ("content", "env", "message"),
    [
        ("chat_id = '1'\n\nthreshold = -1\n", {}, "{file}, line 3: threshold must be finite and >= 0, got '-1'"),
        ("compare = 'sometimes'\n", {}, "{file}, line 1: compare must be one of last-alert, last-poll"),
        ("bot_token_file = '/nonexistent/token'\n", {"ASHVIGIL_BOT_TOKEN": ""}, "{file}, line 1: bot_token_file: "),
        ("threshold = 1\n", {"ASHVIGIL_THRESHOLD": "-1"}, "ASHVIGIL_THRESHOLD must be"),  # the environment's value
    ],
)
def test_a_bad_value_from_the_config_file_is_named_by_its_key_and_line(tmp_path, monkeypatch, content, env, message):
    monkeypatch.setattr(egress, "SECRETS", egress.Secrets())
    path = tmp_path / "ashvigil.toml"
    path.write_text(content)
    args = cli.parser().parse_args(["--config", str(path), "check"])
    with pytest.raises(ConfigError) as refused:
        cli.load(args, {**_valid(tmp_path), **env})
    assert str(refused.value).startswith(message.format(file=f"ASHVIGIL_CONFIG: {path}"))


def test_invalid_configuration_exits_2_with_one_line_before_any_request(services):
    done = services.run("run", env={"ASHVIGIL_THRESHOLD": "nan"})
    assert (done.returncode, done.stderr) == (2, "ashvigil: ASHVIGIL_THRESHOLD must be finite and >= 0, got 'nan'\n")
    assert services.api.requests == []
    assert services.bot.requests == []


def _read_config(tmp_path, content):
    path = tmp_path / "ashvigil.toml"
    path.write_text(content)
    return config_file.read(str(path), [name for name, _, _ in VARIABLES])


@pytest.mark.parametrize(
    ("content", "named"),
    [
        ("threshold = [1]\n", "line 1: threshold: a number or a text, got an array"),
        ("\ninterval_minutes = true\n", "line 2: interval_minutes: a number or a text, got true/false"),
        ("history_days = {a = 1}\n", "line 1: history_days: a number or a text, got a table"),
        ("bot_commands = 2\n", "line 1: bot_commands: true, false or a text, got an integer"),
        ("admin_ids = [true]\n", "line 1: admin_ids: a text, number or list of ids, got an array"),
        ("timezone = 1\n", "line 1: timezone: a text, got an integer"),
        ("[thresholds]\n12 = true\n", "line 1: thresholds: a number or a text, got true/false"),
        ("thresholds = 0.1\n", "line 1: thresholds: a table of subnet thresholds, got a float"),
        ('state_path = "/tmp/state\\u0000"\n', "line 1: state_path: a NUL character"),
    ],
)
def test_a_config_file_value_it_cannot_take_is_refused_naming_key_and_line(tmp_path, content, named):
    with pytest.raises(ConfigError, match=re.escape(named)):
        _read_config(tmp_path, content)


@pytest.mark.parametrize("content", ["a = " + "[" * 60000, "a = " + "{b = " * 12000])
def test_a_config_file_nested_too_deeply_is_refused_on_one_line(tmp_path, content):
    with pytest.raises(ConfigError, match=f"^ASHVIGIL_CONFIG: {re.escape(str(tmp_path))}.*nested too deeply$"):
        _read_config(tmp_path, content)


@pytest.mark.parametrize(
    ("content", "named"),
    [
        ('threshold = 1\n"7654321:AAHsecretsecret" = 1\n', "line 2: an unknown setting"),
        ("'7654321:AAHsecretsecret' = 'x'\n", "line 1: an unknown setting"),
        ('[thresholds]\n"7654321:AAHsecretsecret" = 0.1\n', "line 1: thresholds: its keys must be subnet ids"),
    ],
)
def test_a_config_file_key_that_is_no_setting_name_is_never_echoed(tmp_path, content, named):
    with pytest.raises(ConfigError, match=re.escape(named)) as refused:
        _read_config(tmp_path, content)
    assert "secret" not in str(refused.value)


@pytest.mark.parametrize(
    ("content", "variable", "text"),
    [
        ("threshold = '1e-3'\n", "ASHVIGIL_THRESHOLD", "1e-3"),
        ("bot_commands = 'yes'\n", "ASHVIGIL_BOT_COMMANDS", "yes"),
        ("alert_charts = false\n", "ASHVIGIL_ALERT_CHARTS", "0"),
        ("chat_id = -100123\n", "ASHVIGIL_CHAT_ID", "-100123"),
        ("admin_ids = [12, 34]\n", "ASHVIGIL_ADMIN_IDS", "12,34"),
    ],
)
def test_a_config_file_value_becomes_the_variables_text(tmp_path, content, variable, text):
    assert _read_config(tmp_path, content)[variable].text == text


def test_state_directory_is_created_private(services):
    services.env["ASHVIGIL_STATE_PATH"] = str(services.tmp / "new" / "dir" / "state.json")
    assert services.run("once").returncode == 0
    assert stat.S_IMODE(os.stat(services.tmp / "new" / "dir").st_mode) == 0o700


def test_secrets_from_files_and_an_env_file(av, services):
    """LoadCredential= style files (one trailing line feed dropped) and an env file with a BOM,
    comments and quotes; the env file's values win over the environment."""
    (services.tmp / "key").write_text(API_KEY + "\n")
    (services.tmp / "token").write_text(TOKEN + "\n")
    (services.tmp / "ashvigil.env").write_text(
        "\ufeff# written by the operator\n\n"
        f"TAOSTATS_API_KEY_FILE={services.tmp / 'key'}\n"
        f"ASHVIGIL_BOT_TOKEN_FILE='{services.tmp / 'token'}'\n"
        'export ASHVIGIL_CHAT_ID="@burnwatch"\n'
    )
    for name in ("TAOSTATS_API_KEY", "ASHVIGIL_BOT_TOKEN", "ASHVIGIL_CHAT_ID"):
        services.env[name] = ""
    services.seed_change(av)
    done = services.run("--env-file", str(services.tmp / "ashvigil.env"), "once")
    assert (done.returncode, done.stderr) == (0, "[burn] alert sent (1 subnet(s))\n")
    assert services.api.requests[0].header("Authorization") == [API_KEY]
    sent = services.sends()[0]
    assert sent.path == f"/bot{TOKEN}/sendMessage"
    assert sent.fields["chat_id"] == "@burnwatch"


@pytest.mark.parametrize(
    ("content", "where"),
    [("NO_EQUALS_SIGN\n", "line 1"), ("OK=1\n2BAD=x\n", "line 2"), ("OK=1\nASHVIGIL_PAUSE_PATH='a\0b'\n", "line 2")],
)
def test_malformed_env_file_exits_2(services, content, where):
    (services.tmp / "bad.env").write_text(content)
    done = services.run("--env-file", str(services.tmp / "bad.env"), "once")
    assert (done.returncode, done.stderr.count("\n")) == (2, 1), done.stderr
    assert where in done.stderr
    assert services.api.requests == []


SECRET_TOKEN = "123456:secret-token-value"
SECRET_KEY = "taostats-secret-key"


@pytest.mark.parametrize("args", [["once"], ["check"], ["test-message"], ["snapshot"]])
def test_secrets_echoed_by_a_server_never_appear_in_any_output(av, services, args):
    services.env.update(ASHVIGIL_BOT_TOKEN=SECRET_TOKEN, TAOSTATS_API_KEY=SECRET_KEY)
    services.api.api_key = SECRET_KEY
    services.seed_change(av)
    # Even an echo is hidden, also URL-encoded.
    echo = f"{SECRET_TOKEN} {urllib.parse.quote(SECRET_TOKEN, safe='')} {SECRET_KEY}"
    services.bot.script(refused(f"Unauthorized: {echo}", 401))
    done = services.run(*args)
    output = done.stdout + done.stderr
    assert "***" in output
    for secret in ("secret-token", SECRET_KEY):
        assert secret not in output
    assert "Traceback" not in output


@pytest.mark.parametrize("debug", [True, False])
def test_an_unexpected_failure_is_one_line_unless_debugging(av, services, debug):
    services.env.update(ASHVIGIL_BOT_TOKEN=SECRET_TOKEN, TAOSTATS_API_KEY=SECRET_KEY)
    services.api.api_key = SECRET_KEY
    services.seed_change(av)
    services.api.script(Reply.json({"data": {"rows": "not a list"}}))  # a listing no cycle can read
    done = services.run(*(["--debug"] if debug else []), "once")
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == "ashvigil: TypeError: Expected list, got dict"
    assert ("Traceback" in done.stderr) == debug
    assert (len(done.stderr.splitlines()) > 1) == debug
    assert "secret-token" not in done.stderr
    assert SECRET_KEY not in done.stderr


@pytest.mark.parametrize("args", [["once"], ["check"]])
def test_a_password_in_a_url_never_appears(services, args):
    done = services.run(*args, env={"TAOSTATS_API_BASE": "http://user:pw-s3cret@127.0.0.1"})
    output = done.stdout + done.stderr
    assert done.returncode == 1
    assert "***" in output
    assert "s3cret" not in output


@pytest.mark.parametrize(
    ("token", "in_file"),
    [
        ("123456:sec ret-token", False),  # a blank: every delivery would fail on the URL
        ("123456:secret#token", False),  # a '#' would cut the path short
        ("123456:secret-token\n# the ops bot\n", True),  # a comment read along from the file
    ],
)
def test_a_malformed_token_exits_2_and_never_appears(services, token, in_file):
    if in_file:
        (services.tmp / "token").write_text(token)
        env = {"ASHVIGIL_BOT_TOKEN": "", "ASHVIGIL_BOT_TOKEN_FILE": str(services.tmp / "token")}
    else:
        env = {"ASHVIGIL_BOT_TOKEN": token}
    done = services.run("--debug", "once", env=env)
    assert done.returncode == 2
    assert "ASHVIGIL_BOT_TOKEN" in done.stderr
    assert "secret" not in done.stdout + done.stderr
    assert "sec ret" not in done.stderr
    assert services.api.requests == []
    assert services.bot.requests == []


def test_a_cut_bot_path_in_a_message_is_hidden():
    secrets = egress.Secrets()
    secrets.add("123456:abc#def")
    text = "URL can't contain control characters. '/bot123456:abc' (found at least ' ')"
    assert secrets.mask(text) == "URL can't contain control characters. '/bot***' (found at least ' ')"


def test_version_and_help():
    version = importlib.metadata.version("ashvigil")
    for command in ([COMMAND], [sys.executable, "-m", "ashvigil_monitor"]):
        done = subprocess.run([*command, "--version"], capture_output=True, text=True, timeout=30)
        assert (done.returncode, done.stdout) == (0, f"ashvigil {version}\n")
    for sub in ("run", "once", "snapshot", "test-message", "check", "history", "chart", "status"):
        assert subprocess.run([COMMAND, sub, "--help"], capture_output=True, timeout=30).returncode == 0


class Reading(dict):
    """An environment that notes every name the configuration looks up."""

    def __init__(self, *args):
        super().__init__(*args)
        self.read = set()

    def get(self, key, default=None):
        self.read.add(key)
        return super().get(key, default)

    def __getitem__(self, key):
        self.read.add(key)
        return super().__getitem__(key)

    def __contains__(self, key):
        self.read.add(key)
        return super().__contains__(key)


# Read elsewhere: by the module itself, by the notifier, and by the command line before the rest.
READ_ELSEWHERE = {"TAOSTATS_API_BASE", "TAOSTATS_USER_AGENT", "NOTIFY_SOCKET", "ASHVIGIL_CONFIG"}


def test_every_documented_setting_is_read(tmp_path):
    env = Reading(_valid(tmp_path))
    config.load(env, found=lambda _: None)
    assert {name for name, _, _ in VARIABLES} - READ_ELSEWHERE - env.read == set()


def _fifo(path):
    os.mkfifo(path)
    return str(path)


def _fifo_journal(path):
    """SQLite opens a journal it finds beside the database: a FIFO would hang it."""
    os.mkfifo(f"{path}-journal")
    return str(path)


def _link_to_dev_null(path):
    path.symlink_to("/dev/null")
    return str(path)


def _directory(path):
    path.mkdir()
    return str(path)


def _lock_is_a_directory(path):
    path.with_name(path.name + ".lock").mkdir()
    return str(path)


def _lock_is_a_fifo(path):
    os.mkfifo(path.with_name(path.name + ".lock"))
    return str(path)


def _over_64_kib(path):
    path.write_text("x" * (64 * 1024 + 1))
    return str(path)


@pytest.mark.parametrize(
    ("variable", "make"),
    [
        ("ASHVIGIL_STATE_PATH", _fifo),
        ("ASHVIGIL_STATE_PATH", _link_to_dev_null),
        ("ASHVIGIL_STATE_PATH", _lock_is_a_directory),
        ("ASHVIGIL_STATE_PATH", _lock_is_a_fifo),
        ("ASHVIGIL_DB_PATH", _fifo),
        ("ASHVIGIL_DB_PATH", _fifo_journal),
        ("ASHVIGIL_PAUSE_PATH", _directory),
        ("ASHVIGIL_METRICS_PATH", _fifo),
        ("TAOSTATS_API_KEY_FILE", lambda _: "/dev/zero"),
        ("ASHVIGIL_BOT_TOKEN_FILE", _over_64_kib),
        ("--env-file", lambda _: "/dev/zero"),
        ("--env-file", _over_64_kib),
    ],
)
def test_a_file_that_is_not_a_small_regular_file_exits_2_naming_it(services, variable, make):
    path = make(services.tmp / "named")
    if variable == "--env-file":
        done = services.run("--env-file", path, "once", timeout=30)
    else:
        direct = {variable.removesuffix("_FILE"): ""} if variable.endswith("_FILE") else {}
        done = services.run("once", env={**direct, variable: path}, timeout=30)
    assert (done.returncode, done.stderr.count("\n")) == (2, 1), done.stderr
    assert variable in done.stderr
    assert services.api.requests == []


def _not_utf8(path):
    path.write_bytes(b"\xff" + TOKEN.encode())
    return str(path)


@pytest.mark.parametrize(
    ("name", "make"),
    [
        ("ASHVIGIL_BOT_TOKEN", lambda _: "7654321:AAHsecretsecret"),  # the token set in the file's place
        ("TAOSTATS_API_KEY", _directory),
        ("ASHVIGIL_BOT_TOKEN", _not_utf8),
        ("TAOSTATS_API_KEY", _over_64_kib),
    ],
)
def test_a_secret_file_setting_is_named_and_its_value_never_shown(tmp_path, name, make):
    value = make(tmp_path / "7654321:AAHsecretsecret")
    with pytest.raises(ConfigError) as refused:
        config.load({**_valid(tmp_path), name: "", f"{name}_FILE": value}, found=lambda _: None)
    assert str(refused.value).startswith(f"{name}_FILE: ")
    assert "AAHsecret" not in str(refused.value)


@pytest.mark.parametrize("content", [b"garbage", b"[1, 2]", b'{"owner_burn_rate": {"3": "\xff"}}', b"", b"[" * 100_000])
def test_an_unreadable_state_file_is_set_aside_and_the_database_map_stands_in(services, content):
    assert services.run("once").returncode == 0  # first poll: the database holds the map too
    services.state.write_bytes(content)
    services.api.set_incentive_burn(3, 0.5)
    done = services.run("once")
    lines = done.stderr.splitlines()
    assert done.returncode == 0
    assert lines[0].startswith("[burn] state file unreadable (")
    assert lines[1:] == ["[burn] alert sent (1 subnet(s))"]
    aside = [p for p in services.state.parent.iterdir() if ".unreadable-" in p.name]
    assert [p.read_bytes() for p in aside] == [content]


@pytest.mark.parametrize("value", ["nan", "1e999", "-1"])
def test_metrics_counters_that_are_not_finite_counts_restart_from_0(services, value):
    metrics = services.tmp / "ashvigil.prom"
    metrics.write_text(f'ashvigil_cycles_total{{result="ok"}} 5\nashvigil_alerts_sent_total {value}\n')
    done = services.run("once", env={"ASHVIGIL_METRICS_PATH": str(metrics)})
    assert done.returncode == 0
    assert done.stderr.startswith("[burn] metrics file unreadable, counters start from 0")
    assert 'ashvigil_cycles_total{result="ok"} 1\n' in metrics.read_text()
