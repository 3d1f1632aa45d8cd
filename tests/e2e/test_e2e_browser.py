"""The sign-in in a real headless Chromium, driven by selenium: the provider's page
is clicked through as a person would, and the pages are read as they render.

Needs Debian's chromium and chromium-driver. Without them the tests are skipped,
except under CI (CI=true), where they fail. Set SSO_SCREENSHOT to a file name to
keep the screenshot of the signed-in home page (docs/screenshot.png is made so).
"""

import os
import shutil

import pytest

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT = 15  # seconds for any one page


def _missing():
    missing = [path for path in (CHROMIUM, CHROMEDRIVER) if not os.access(path, os.X_OK)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("the selenium package")
    return missing


@pytest.fixture
def browser():
    missing = _missing()
    if missing:
        reason = ("headless browser tests need %s (apt-get install chromium chromium-driver; "
                  "pip install 'selenium>=4.15,<5')" % ", ".join(missing))
        if os.environ.get("CI") == "true":
            pytest.fail(reason)
        pytest.skip(reason)

    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1100,820", "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(WAIT)
    try:
        yield driver
    finally:
        driver.quit()


def wait_for(driver, css):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, WAIT).until(
        expected_conditions.presence_of_element_located((By.CSS_SELECTOR, css)))


def wait_for_url(driver, prefix):
    from selenium.webdriver.support.ui import WebDriverWait

    WebDriverWait(driver, WAIT).until(lambda d: d.current_url.startswith(prefix))


def test_sign_in_through_the_provider_page(browser, demo, tmp_path):
    from selenium.webdriver.common.by import By

    # A protected page leads the browser through "/refresh" to the provider's page.
    browser.get(demo.url("/reports"))
    wait_for(browser, "#user-alice")
    assert browser.current_url.startswith(demo.provider.url("/idp/signin?state="))
    assert browser.find_element(By.ID, "callback").text == demo.app.origin

    # The provider sends it to the callback, which sets the tokens and lands on home.
    browser.find_element(By.ID, "user-alice").click()
    greeting = wait_for(browser, "#user-id")
    assert browser.current_url == demo.url("/")
    assert browser.find_element(By.ID, "greeting").text == "Signed in as Alice Adams"
    assert greeting.text == "alice"
    profile = browser.find_element(By.ID, "profile").text
    assert "alice@example.org" in profile and "dark" in profile
    assert "555" not in profile
    assert "admin" in browser.find_element(By.ID, "roles").text
    names = {cookie["name"]: cookie for cookie in browser.get_cookies()}
    assert names["demo_refresh_token"]["httpOnly"] is True
    assert names["demo_access_token"]["sameSite"] == "Lax"

    shot = tmp_path / "home.png"
    assert browser.save_screenshot(str(shot))
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    if os.environ.get("SSO_SCREENSHOT"):
        shutil.copyfile(shot, os.environ["SSO_SCREENSHOT"])

    # The protected page opens now, and signing out leaves the browser a stranger again.
    browser.find_element(By.LINK_TEXT, "Open reports").click()
    wait_for(browser, "#reports-title")
    assert browser.current_url == demo.url("/reports")
    browser.find_element(By.ID, "sign-out").click()
    wait_for(browser, "#sign-in")
    assert browser.find_element(By.ID, "greeting").text == "You are not signed in"
    assert not [c for c in browser.get_cookies() if c["name"].startswith("demo_")]


def test_refused_sign_in_shows_the_answer(browser, start_demo):
    from selenium.webdriver.common.by import By

    demo = start_demo()
    browser.get(demo.url("/"))
    wait_for(browser, "#sign-in").click()
    wait_for(browser, "#user-carol").click()  # no access to the demo application
    wait_for_url(browser, demo.url("/sso/callback?user=carol&token="))
    assert wait_for(browser, "body").text == "Invalid Token"
    browser.get(demo.url("/"))
    assert wait_for(browser, "#greeting").text == "You are not signed in"
