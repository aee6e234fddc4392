"""The login and consent pages in a headless Chromium (chromedriver, selenium): the
authorization-code flow as a person goes through it. Prints one JSON object of what it
saw; the C++ test judges it.

usage: browser_login.py <origin> <login> <password> <screenshot file>
"""
import json
import sys
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

origin, login, password, shot = sys.argv[1:5]
opts = webdriver.ChromeOptions()
for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
          "--no-first-run", "--disable-background-networking", "--disable-component-update",
          "--disable-sync", "--disable-default-apps", "--disable-extensions", "--window-size=800,700"):
    opts.add_argument(a)
opts.binary_location = "/usr/bin/chromium"
opts.set_capability("goog:loggingPrefs", {"performance": "ALL"})
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
seen = {}


def submitted(old):
    """Waits (60 s at most) until the page a form's submit leads to has replaced `old`."""
    WebDriverWait(driver, 60).until(lambda d: d.find_element(By.TAG_NAME, "html").id != old)


def page():
    return driver.find_element(By.TAG_NAME, "html").id


try:
    driver.set_page_load_timeout(60)
    redirect = origin + "/landing"
    q = urllib.parse.urlencode({"client_id": "mobile", "response_type": "code",
                                "redirect_uri": redirect, "state": "st-42"})
    driver.get(origin + "/oauth/authorize?" + q)
    seen["login_page"] = [urllib.parse.urlsplit(driver.current_url).path, driver.title]
    driver.find_element(By.NAME, "login").send_keys(login)
    driver.find_element(By.NAME, "password").send_keys("wrong-" + password)
    old = page()
    driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    submitted(old)
    seen["wrong"] = [driver.title, driver.find_element(By.TAG_NAME, "h2").text]
    driver.find_element(By.NAME, "login").send_keys(login)
    driver.find_element(By.NAME, "password").send_keys(password)
    old = page()
    driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    submitted(old)
    # The answer to the login is a redirect: the address is the consent page's once it has come.
    WebDriverWait(driver, 60).until(lambda d: urllib.parse.urlsplit(d.current_url).path != "/login")
    seen["consent"] = [urllib.parse.urlsplit(driver.current_url).path, driver.title,
                       driver.find_element(By.TAG_NAME, "h1").text]
    driver.save_screenshot(shot)
    driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    WebDriverWait(driver, 60).until(lambda d: urllib.parse.urlsplit(d.current_url).path != "/auth")
    landed = urllib.parse.urlsplit(driver.current_url)
    params = urllib.parse.parse_qs(landed.query)
    seen["landed"] = [landed.scheme + "://" + landed.netloc + landed.path, params.get("state", [""])[0],
                      len(params.get("code", [""])[0]) >= 20]
    urls = set()
    for entry in driver.get_log("performance"):
        msg = json.loads(entry["message"])["message"]
        if msg.get("method") == "Network.requestWillBeSent":
            urls.add(msg["params"]["request"]["url"])
    seen["foreign_requests"] = sorted(u for u in urls if not u.startswith(origin + "/"))
    seen["requests"] = len(urls)
finally:
    driver.quit()
print(json.dumps(seen))
