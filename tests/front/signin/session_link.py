"""A link that names another person's sign-in session (login CSRF): a guest signs in and sends
the owner links that carry her session id. Tried with requests (no cookie of its own, as a
link opened in a fresh browser) and in a headless Chromium, where the owner's phone app then
authorizes. Also the link an app may open to resume the authorization request it started
itself. Prints one JSON object of what it saw; the C++ test judges it.

usage: session_link.py <origin> <mobile secret> <owner> <owner password> <guest> <guest password>
"""
import base64
import hashlib
import json
import secrets
import sys
import urllib.parse

import requests
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from headless import chromium
from signin import Browser, landed

origin, secret, owner, owner_pw, guest, guest_pw = sys.argv[1:7]
port = urllib.parse.urlsplit(origin).port
base = "http://127.0.0.1:%d" % port
landing = base + "/landing"  # the app's loopback listener (another origin than the pages')
seen = {}


def pkce():
    v = secrets.token_urlsafe(48)
    return v, base64.urlsafe_b64encode(hashlib.sha256(v.encode()).digest()).rstrip(b"=").decode()


def ask(state):
    """The phone app's authorization request and its verifier."""
    verifier, challenge = pkce()
    return {"client_id": "mobile", "response_type": "code", "redirect_uri": landing,
            "state": state, "code_challenge": challenge, "code_challenge_method": "S256"}, verifier


def whose(code, verifier):
    """The login the code's access token belongs to (/auth/me), or the token error."""
    r = requests.post(base + "/oauth/token", auth=("mobile", secret),
                      data={"grant_type": "authorization_code", "code": code,
                            "redirect_uri": landing, "code_verifier": verifier}, timeout=30)
    tok = r.json()
    if "access_token" not in tok:
        return tok.get("error")
    me = requests.get(base + "/api/v1/auth/me", timeout=30,
                      headers={"Authorization": "Bearer " + tok["access_token"]})
    return me.json().get("login")


def guest_session():
    """The id of a session the guest has signed in to, its authorization request waiting."""
    b = Browser(base)
    b.authorize(ask("guest")[0])
    b.login(guest, guest_pw)
    return b


def cookie_of(r):
    for part in r.headers.get("Set-Cookie", "").split(";"):
        if part.strip().startswith("hw_session="):
            return part.strip()[len("hw_session="):]
    return None


# From outside with requests, each link opened without a cookie of its own.
g = guest_session()
link = {"hw_session": g.sid}
r = requests.get(base + "/login", params=link, allow_redirects=False, timeout=30)
seen["login_page"] = [r.status_code, cookie_of(r) is not None, cookie_of(r) == g.sid]
r = requests.get(base + "/auth", params=link, allow_redirects=False, timeout=30)
seen["consent_page"] = [r.status_code, cookie_of(r) == g.sid, "Allow" in r.text]
r = requests.post(base + "/oauth/authorize", params=link, allow_redirects=False, timeout=30,
                  data={"consent": "allow", "csrf_token": g.token})
seen["allow"] = [r.status_code, "code=" in r.headers.get("Location", "")]
params, _ = ask("owner")
r = requests.get(base + "/oauth/authorize", params={**params, **link}, allow_redirects=False,
                 timeout=30)
seen["authorize"] = [r.status_code, r.headers.get("Location"), cookie_of(r) == g.sid]
# The guest's own browser still has her sign-in.
r = g.consent("allow")
where, q, _ = landed(r)
seen["guest_own"] = [where, q.get("state", [""])[0]]

driver = chromium("--window-size=1280,900")


def page_id():
    return driver.find_element(By.TAG_NAME, "html").id


def submit(selector):
    old = page_id()
    driver.find_element(By.CSS_SELECTOR, selector).click()
    WebDriverWait(driver, 60).until(lambda d: page_id() != old)


def sign_in(name, password):
    driver.find_element(By.NAME, "login").send_keys(name)
    driver.find_element(By.NAME, "password").send_keys(password)
    submit("button[type=submit]")
    WebDriverWait(driver, 60).until(lambda d: urllib.parse.urlsplit(d.current_url).path != "/login")


def allow():
    old = page_id()
    driver.find_element(By.CSS_SELECTOR, "button[value=allow]").click()
    WebDriverWait(driver, 60).until(lambda d: page_id() != old and
                                    urllib.parse.urlsplit(d.current_url).path != "/auth")
    u = urllib.parse.urlsplit(driver.current_url)
    return u.scheme + "://" + u.netloc + u.path, urllib.parse.parse_qs(u.query)


def cookie():
    c = driver.get_cookie("hw_session")
    return c["value"] if c else None


try:
    driver.set_page_load_timeout(60)
    # The owner opens the guest's links in the browser of her phone.
    g = guest_session()
    driver.get(origin + "/auth?hw_session=" + g.sid)
    seen["browser_consent"] = [driver.find_element(By.TAG_NAME, "p").text,
                               len(driver.find_elements(By.CSS_SELECTOR, "button[value=allow]")),
                               cookie() == g.sid]
    driver.get(origin + "/login?hw_session=" + g.sid)
    seen["browser_login_cookie"] = [cookie() is not None, cookie() == g.sid]
    # Her app then authorizes, in that browser, through a link that names the guest's session.
    params, verifier = ask("owner-app")
    driver.get(origin + "/oauth/authorize?" + urllib.parse.urlencode({**params, "hw_session": g.sid}))
    seen["browser_authorize"] = [urllib.parse.urlsplit(driver.current_url).path, cookie() == g.sid]
    sign_in(owner, owner_pw)
    seen["browser_after_login"] = urllib.parse.urlsplit(driver.current_url).path
    where, q = allow()
    seen["browser_grant"] = [where, q.get("state", [""])[0],
                             whose(q.get("code", [""])[0], verifier)]

    # What the address's id is still good for: an app asked over HTTP, then opens the login in
    # a browser (no session of its own yet) with its session: that request is the one answered.
    driver.get(origin + "/auth")
    driver.delete_all_cookies()
    seen["resume_fresh"] = cookie() is None
    params, verifier = ask("resumed")
    r = requests.get(base + "/oauth/authorize", params=params, allow_redirects=False, timeout=30)
    app_sid = cookie_of(r)
    driver.get(origin + "/login?hw_session=" + app_sid)
    seen["resume_cookie"] = cookie() not in (None, app_sid)
    sign_in(owner, owner_pw)
    seen["resume_consent"] = [urllib.parse.urlsplit(driver.current_url).path,
                              driver.find_element(By.CLASS_NAME, "client").text]
    where, q = allow()
    seen["resume_grant"] = [where, q.get("state", [""])[0], whose(q.get("code", [""])[0], verifier)]
finally:
    driver.quit()
print(json.dumps(seen))
