"""The login and consent pages in a headless Chromium (chromedriver, selenium): the
authorization-code flow (PKCE, to the app's loopback address) as a person goes through it, on a phone's screen (390 CSS pixels,
mobile emulation, where the page's viewport tag decides the layout width) and on a
desktop's (1280). Prints one JSON object of what it saw, per width; the C++ test judges it.
Screenshots of the login page (after a failed sign-in) and of the consent page are written
as <dir>/login-<width>.png and <dir>/consent-<width>.png.

usage: browser_login.py <origin> <login> <password> <screenshot dir>
"""
import base64
import hashlib
import json
import secrets
import sys
import urllib.parse

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from headless import chromium

origin, login, password, shots = sys.argv[1:5]
# The app's loopback listener the code goes to (the phone app's client takes no other host).
landing_origin = "http://127.0.0.1:%d" % urllib.parse.urlsplit(origin).port
landing = landing_origin + "/landing"
driver = chromium("--window-size=1280,900", "--hide-scrollbars", performance_log=True)
seen = {}

# The page's layout as a person sees it: the layout viewport's width, whether anything sticks
# out sideways, and the widths of the fields and the button.
LAYOUT = """
const w = s => { const e = document.querySelector(s); return e ? Math.round(e.getBoundingClientRect().width) : 0; };
const m = document.querySelector('meta[name=viewport]');
return {viewport: m ? m.content : '', inner: window.innerWidth,
        overflow: document.documentElement.scrollWidth > window.innerWidth,
        font: parseFloat(getComputedStyle(document.body).fontSize),
        field: w('input[name=password]') || w('input'), button: w('button')};
"""


def submitted(old):
    """Waits (60 s at most) until the page a form's submit leads to has replaced `old`."""
    WebDriverWait(driver, 60).until(lambda d: d.find_element(By.TAG_NAME, "html").id != old)


def page():
    return driver.find_element(By.TAG_NAME, "html").id


def sign_in(name, secret):
    field = driver.find_element(By.NAME, "login")
    field.clear()  # the page keeps the login of a refused sign-in
    field.send_keys(name)
    driver.find_element(By.NAME, "password").send_keys(secret)
    old = page()
    driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    submitted(old)


def flow(width, mobile):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": 844 if mobile else 900, "deviceScaleFactor": 2 if mobile else 1,
        "mobile": mobile})
    got = {}
    verifier = secrets.token_urlsafe(48)
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=")
    q = urllib.parse.urlencode({"client_id": "mobile", "response_type": "code",
                                "redirect_uri": landing, "state": "st-%d" % width,
                                "code_challenge": challenge.decode(),
                                "code_challenge_method": "S256"})
    driver.get(origin + "/oauth/authorize?" + q)
    got["login_page"] = [urllib.parse.urlsplit(driver.current_url).path, driver.title]
    sign_in(login, "wrong-" + password)
    got["wrong"] = [driver.title, driver.find_element(By.TAG_NAME, "h2").text]
    got["kept"] = driver.find_element(By.NAME, "login").get_attribute("value")
    sign_in("no-such-" + login, password)
    got["unknown"] = [driver.title, driver.find_element(By.TAG_NAME, "h2").text]
    got["login_layout"] = driver.execute_script(LAYOUT)
    driver.save_screenshot("%s/login-%d.png" % (shots, width))
    sign_in(login, password)
    # The answer to the login is a redirect: the address is the consent page's once it has come.
    WebDriverWait(driver, 60).until(lambda d: urllib.parse.urlsplit(d.current_url).path != "/login")
    got["consent"] = [urllib.parse.urlsplit(driver.current_url).path, driver.title,
                      driver.find_element(By.TAG_NAME, "h1").text,
                      driver.find_element(By.CLASS_NAME, "client").text,
                      driver.find_element(By.CLASS_NAME, "target").text,
                      [b.text for b in driver.find_elements(By.CSS_SELECTOR, "button[type=submit]")]]
    got["consent_layout"] = driver.execute_script(LAYOUT)
    driver.save_screenshot("%s/consent-%d.png" % (shots, width))
    driver.find_element(By.CSS_SELECTOR, "button[value=allow]").click()
    WebDriverWait(driver, 60).until(lambda d: urllib.parse.urlsplit(d.current_url).path != "/auth")
    landed = urllib.parse.urlsplit(driver.current_url)
    params = urllib.parse.parse_qs(landed.query)
    got["landed"] = [landed.scheme + "://" + landed.netloc + landed.path, params.get("state", [""])[0],
                     len(params.get("code", [""])[0]) >= 20]
    return got


try:
    driver.set_page_load_timeout(60)
    seen["390"] = flow(390, True)
    seen["1280"] = flow(1280, False)
    urls = set()
    for entry in driver.get_log("performance"):
        msg = json.loads(entry["message"])["message"]
        if msg.get("method") == "Network.requestWillBeSent":
            urls.add(msg["params"]["request"]["url"])
    seen["foreign_requests"] = sorted(u for u in urls if not u.startswith(origin + "/")
                                      and not u.startswith(landing_origin + "/"))
    seen["requests"] = len(urls)
finally:
    driver.quit()
print(json.dumps(seen))
