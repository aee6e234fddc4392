#!/usr/bin/python3
"""The browser's part of the README's sign-in: opens the authorize address, signs in and
allows (each form with its page's token), as a person does in a browser, and prints the
code of the address it lands on.

usage: first_steps_browser.py <authorize URL> <login> <password>
"""
import re
import sys
import urllib.parse

import requests

url, login, password = sys.argv[1:4]
parts = urllib.parse.urlsplit(url)
base = parts.scheme + "://" + parts.netloc
web = requests.Session()


def session_id(resp):
    for part in resp.headers.get("Set-Cookie", "").split(";"):
        if part.strip().startswith("hw_session="):
            return part.strip()[len("hw_session="):]
    return None


def form_token(resp):
    """The page's form token, which its form sends back."""
    m = re.search(r'name="csrf_token" value="([^"]*)"', resp.text)
    return m.group(1) if m else ""


def cookie(sid):
    """The session cookie as the browser sends it (requests keeps a Secure one from plain HTTP)."""
    return {"Cookie": "hw_session=" + sid}


r = web.get(url, allow_redirects=False, timeout=30)
sid = session_id(r)
r = web.get(base + "/login", headers=cookie(sid), timeout=30)
r = web.post(base + "/login", headers=cookie(sid),
             data={"login": login, "password": password, "csrf_token": form_token(r)},
             allow_redirects=False, timeout=30)
sid = session_id(r) or sid
r = web.get(base + "/auth", headers=cookie(sid), timeout=30)
r = web.post(base + "/oauth/authorize", headers=cookie(sid),
             data={"consent": "allow", "csrf_token": form_token(r)}, allow_redirects=False,
             timeout=30)
query = urllib.parse.parse_qs(urllib.parse.urlsplit(r.headers.get("Location", "")).query)
code = query.get("code", [""])[0]
if not code:
    sys.exit("no code: %s %s" % (r.status_code, r.headers.get("Location")))
print(code)
