"""The demo under gunicorn with four worker processes, as a deployment runs it.

Every request goes over a new connection, so the steps of one sign-in land on
whichever worker accepts them: the provider's token is issued by one worker and
redeemed by another, and the tokens signed by one are read by the next. The
access log names the worker of every request, so the test can show that this
happened and not only that the sign-ins passed.
"""

import itertools
import os
import re
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from e2e_flow import TIMEOUT, TOKEN_COOKIES, choose_user, follow, get

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORKERS = 4
STARTUP = 60  # seconds for gunicorn to listen and answer; the sanitizer build is slow
STEP_HEADER = "X-Demo-Step"
USERS = [("alice", "Alice Adams"), ("bob", "Bob Brown")]
SIGN_INS = 8  # per user
BROWSERS = 4  # signing in at the same time


class FreshConnections:
    """A browser that opens a new connection for every request and keeps its
    cookies itself. Each request carries a step number for the access log."""

    counter = itertools.count(1)
    lock = threading.Lock()

    def __init__(self):
        self.cookies = requests.cookies.RequestsCookieJar()

    def request(self, method, url, **kwargs):
        with self.lock:
            step = next(self.counter)
        with requests.Session() as session:
            session.trust_env = False  # loopback only: no proxy from the environment
            session.cookies = self.cookies
            headers = {"Connection": "close", STEP_HEADER: str(step)}
            response = session.request(method, url, headers=headers, **kwargs)
        response.step = step
        return response

    def get(self, url, **kwargs):
        return self.request("GET", url, **kwargs)

    def post(self, url, **kwargs):
        return self.request("POST", url, **kwargs)


class Gunicorn:
    def __init__(self, worker_class, folder):
        self.access_log = folder / "access.log"
        self.error_log = folder / "error.log"
        self.instance_path = folder / "instance"
        command = [
            sys.executable, "-m", "gunicorn", "demo.wsgi:app",
            "--chdir", ROOT, "--bind", "127.0.0.1:0",
            "--workers", str(WORKERS), "--worker-class", worker_class,
            "--graceful-timeout", "5", "--timeout", "60",
            "--access-logfile", str(self.access_log),
            "--access-logformat", "%({" + STEP_HEADER.lower() + "}i)s %(p)s %(s)s",
            "--error-logfile", str(self.error_log),
        ]
        if worker_class == "gthread":
            command += ["--threads", "2"]  # with sync workers this would switch to gthread
        env = dict(os.environ, DEMO_INSTANCE_PATH=str(self.instance_path))
        for name in ("DEMO_SECRET_KEY", "DEMO_TOKEN_STORE", "DEMO_SSO_DEBUG", "DEMO_TOKEN_LIFE"):
            env.pop(name, None)
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        try:
            self.origin = self._wait_until_ready()
            assert "Using worker: " + worker_class in self._log()
        except BaseException:
            self.stop()
            raise

    def _log(self):
        return self.error_log.read_text() if self.error_log.exists() else ""

    def _wait_until_ready(self):
        deadline = time.monotonic() + STARTUP
        origin = None
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                pytest.fail("gunicorn exited with %s:\n%s" % (self.process.returncode, self._log()))
            if origin is None:
                found = re.search(r"Listening at: (http://127\.0\.0\.1:\d+)", self._log())
                origin = found and found.group(1)
            if origin:
                try:
                    if FreshConnections().get(origin + "/", timeout=2).status_code == 200:
                        return origin
                except requests.RequestException:
                    pass
            time.sleep(0.1)
        pytest.fail("gunicorn did not answer within %d s:\n%s" % (STARTUP, self._log()))

    def url(self, path):
        return self.origin + path

    def workers_of(self, steps):
        """{step number: (worker pid, status text)} from the access log. Workers write
        a line after the response has gone out, so wait a little for the last."""
        deadline = time.monotonic() + 10
        while True:
            found = {}
            for line in self.access_log.read_text().splitlines():
                fields = line.split()  # the last line may still be half written
                if len(fields) == 3 and fields[0].isdigit():
                    found[int(fields[0])] = (fields[1], fields[2])
            if set(steps) <= set(found) or time.monotonic() > deadline:
                return found
            time.sleep(0.1)

    def stop(self):
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(timeout=15)
        except ProcessLookupError:
            pass
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=15)


@pytest.fixture(scope="module", params=["sync", "gthread"])
def server(request, tmp_path_factory):
    gunicorn = Gunicorn(request.param, tmp_path_factory.mktemp("gunicorn-" + request.param))
    yield gunicorn
    gunicorn.stop()


def sign_in(browser, server, user_id):
    """From a protected page through the provider; returns the provider's answer
    (the way back to the callback) and the callback's answer."""
    to_refresh = get(browser, server.url("/reports"))
    assert to_refresh.headers["Location"] == "/sso/refresh?next=reports"
    to_provider = follow(browser, to_refresh)
    page = follow(browser, to_provider)
    back = choose_user(browser, page, user_id)
    assert back.status_code == 302, back.text[:300]
    return back, follow(browser, back)


def full_sign_in(server, user_id, name):
    """Signs in, opens the protected page and signs out, checking every answer;
    returns the steps that issued the token, redeemed it and showed the user."""
    browser = FreshConnections()
    back, callback = sign_in(browser, server, user_id)
    assert (callback.status_code, callback.headers.get("Location")) == (302, "/"), callback.text
    home = follow(browser, callback)
    assert home.status_code == 200 and "Signed in as " + name in home.text
    reports = get(browser, server.url("/reports"))
    assert reports.status_code == 200 and "Reports" in reports.text

    out = get(browser, server.url("/sso/logout"))
    assert (out.status_code, out.headers["Location"]) == (302, "/")
    assert not [c for c in browser.cookies if c.name in TOKEN_COOKIES]
    assert "You are not signed in" in follow(browser, out).text
    assert get(browser, server.url("/reports")).status_code == 302
    return back.step, callback.step, (home.step, reports.step)


def test_sign_ins_across_workers(server):
    # Browsers at once, as a deployment sees them: a busy worker leaves the next
    # request of a sign-in to another.
    with ThreadPoolExecutor(max_workers=BROWSERS) as pool:
        runs = [pool.submit(full_sign_in, server, user_id, name)
                for _ in range(SIGN_INS) for user_id, name in USERS]
        steps = [run.result(timeout=STARTUP) for run in runs]

    wanted = [s for issued, redeemed, shown in steps for s in (issued, redeemed) + shown]
    pid = {step: found[0] for step, found in server.workers_of(wanted).items()}
    assert set(wanted) <= set(pid), "the access log lacks requests"
    assert len(set(pid.values())) > 1, "every request landed on one worker"
    assert any(pid[issued] != pid[redeemed] for issued, redeemed, _ in steps), \
        "no token was redeemed by another worker than the one that issued it"
    assert any(pid[redeemed] != pid[s] for _, redeemed, shown in steps for s in shown), \
        "no signed-in page came from another worker than the callback"


def test_refused_sign_in(server):
    browser = FreshConnections()
    _, callback = sign_in(browser, server, "carol")
    assert (callback.status_code, callback.text) == (400, "Invalid Token")
    assert not [c for c in browser.cookies if c.name in TOKEN_COOKIES]
    assert "You are not signed in" in get(browser, server.url("/")).text


def test_token_raced_from_many_connections_signs_in_once(server):
    browser = FreshConnections()
    page = follow(browser, get(browser, server.url("/sso/refresh?next=home")))
    back = choose_user(browser, page, "bob")
    callback = back.headers["Location"]

    racers = 8
    start = threading.Barrier(racers, timeout=TIMEOUT)
    answers = [None] * racers

    def race(i):
        start.wait()
        answers[i] = get(FreshConnections(), callback)

    threads = [threading.Thread(target=race, args=(i,)) for i in range(racers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=2 * TIMEOUT)
    assert None not in answers, "a request of the race got no answer"
    statuses = sorted((r.status_code, r.text if r.status_code == 400 else "") for r in answers)
    assert statuses == [(302, "")] + [(400, "Invalid Token")] * (racers - 1)


def test_workers_share_one_key_kept_owner_only(server):
    folder = server.instance_path
    names = {path.name for path in folder.iterdir()}
    assert {"secret_key", "sso_tokens.sqlite3"} <= names
    assert not [name for name in names if name.startswith(".secret_key.")]  # no draft left
    assert re.fullmatch(r"[\w-]{40,}", (folder / "secret_key").read_text())
    for path in (folder, folder / "secret_key", folder / "sso_tokens.sqlite3"):
        assert path.stat().st_mode & 0o077 == 0, path
