#!/usr/bin/python3
"""The monitor's web page in headless Chromium, driven by Selenium.

Usage: web_page_browser.py URL WATCHED_FOLDER PROFILE_DIR

URL is the address the monitor printed (with its token). Checks that every
request without the token is refused; then loads the page once and, without
reloading it, sees the status go to syncing while a file is being written
into the watched folder, sees the file appear in the list, clicks Pause and
sees the daemon paused, and clicks Quit. Exits 0 when all of that held.
Every wait is bounded.
"""

import os
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
]
WAIT_S = 60


def status_of(url):
    """The HTTP status the monitor answers `url` with (GET, or POST for a command)."""
    method = "POST" if "/command/" in url else "GET"
    try:
        with urllib.request.urlopen(urllib.request.Request(url, method=method), timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def main():
    url, folder, profile = sys.argv[1], sys.argv[2], sys.argv[3]
    parts = urllib.parse.urlsplit(url)
    base = f"{parts.scheme}://{parts.netloc}/"
    token = urllib.parse.parse_qs(parts.query)["token"][0]
    refused = [base, base + "state", base + "events", base + "?token=" + token[:-1],
               base + "?token=" + token + "0", base + "command/quit",
               base + "command/pause?token=" + "0" * len(token)]
    for u in refused:
        got = status_of(u)
        assert got == 403, f"{u}: {got}, not 403"
    assert status_of(base + "state?token=" + token) == 200

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in CHROMIUM_FLAGS + ["--user-data-dir=" + profile]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        wait = WebDriverWait(driver, WAIT_S)
        status = lambda: driver.find_element(By.ID, "status").text
        driver.get(url)
        # Marks this very page: a reload would lose the mark.
        driver.execute_script("window.loadedOnce = true;")
        wait.until(lambda d: status() == "idle")

        # The page itself notes every status it shows: a busy spell of a
        # few milliseconds falls between two looks from here.
        driver.execute_script("""
            window.sawSyncing = false;
            const el = document.getElementById('status');
            new MutationObserver(() => {
              if (el.textContent === 'syncing') { window.sawSyncing = true; }
            }).observe(el, {childList: true, characterData: true, subtree: true});""")
        # A file written in pieces keeps the daemon busy.
        name = "written by the browser test.txt"
        seen_syncing = False
        with open(os.path.join(folder, name), "w") as f:
            deadline = time.monotonic() + WAIT_S
            while time.monotonic() < deadline and not seen_syncing:
                f.write("one more line\n")
                f.flush()
                seen_syncing = driver.execute_script("return window.sawSyncing === true;")
                time.sleep(0.2)
        assert seen_syncing, "the status never showed syncing: " + status()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "tr.file")
                   and any(r.get_attribute("data-path") == "/" + name
                           for r in d.find_elements(By.CSS_SELECTOR, "tr.file")))

        driver.find_element(By.ID, "pause").click()
        wait.until(lambda d: status() == "paused")
        assert driver.execute_script("return window.loadedOnce === true;"), "the page reloaded"

        driver.find_element(By.ID, "quit").click()
        wait.until(lambda d: d.find_element(By.ID, "result").text == "quit sent")
    finally:
        driver.quit()
    print("the web page: refused without the token; syncing, the file and paused seen live")
    return 0


if __name__ == "__main__":
    sys.exit(main())
