"""The "/logout" route: every token removed from a redirect to the home path."""

import flask
import pytest

from .conftest import HOME_PATH, raising


@pytest.mark.parametrize("query", ["", "?next=item", "?next=http://evil.example/&state=s"])
@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_redirects_home_and_removes_all_tokens(app, client, log, method, query):
    response = client.open(f"/logout{query}", method=method)
    assert (response.status_code, response.headers["Location"]) == (302, HOME_PATH)
    (resp,) = app.returned
    assert log == [("token.remove_all_tokens", (resp,), {})]
    assert log[0][1][0] is resp
    assert app.g_state == {}


def test_other_response_returned_by_the_token_manager_is_discarded(app, client, token_manager):
    token_manager.results["remove_all_tokens"] = flask.Response("other", status=200)
    response = client.get("/logout")
    assert (response.status_code, response.headers["Location"]) == (302, HOME_PATH)
    assert response.get_data(as_text=True) != "other"


@pytest.mark.parametrize("missing", [False, True])
def test_failing_removal_answers_500(app, token_manager, monkeypatch, missing):
    if missing:
        monkeypatch.delattr(type(token_manager), "remove_all_tokens")
    else:
        token_manager.effects["remove_all_tokens"] = raising(OSError("cookie jar"))
    app.testing = False
    app.config["PROPAGATE_EXCEPTIONS"] = False
    response = app.test_client().get("/logout")
    assert response.status_code == 500
    assert "Location" not in response.headers
    # Only the framework's own error response went out; the redirect was dropped.
    assert [resp.status_code for resp in app.returned] == [500]


def test_post_is_refused(client, log):
    assert client.post("/logout").status_code == 405
    assert log == []
