"""A browser's part of the gateway's sign-in, for the tests' scripts: the session cookie of
the answers (Secure, so requests keeps it from plain HTTP: it is sent by hand, as a browser
sends it to its loopback origin), the form token of the login and consent pages, and the
steps of the flow.
"""
import re
import urllib.parse

import requests


class Browser:
    """One person's browser: a session id and the form token of the page seen last."""

    def __init__(self, base):
        self.base = base
        self.web = requests.Session()
        self.sid = None
        self.token = None
        self.page = ""

    def _seen(self, r):
        for part in r.headers.get("Set-Cookie", "").split(";"):
            if part.strip().startswith("hw_session="):
                self.sid = part.strip()[len("hw_session="):]
        m = re.search(r'name="csrf_token" value="([^"]*)"', r.text)
        if m:
            self.token = m.group(1)
        self.page = r.text
        return r

    def _headers(self, kw):
        h = dict(kw.pop("headers", None) or {})
        if self.sid:
            h["Cookie"] = "hw_session=" + self.sid
        return h

    def get(self, path, params=None, **kw):
        return self._seen(self.web.get(self.base + path, params=params, headers=self._headers(kw),
                                       allow_redirects=False, timeout=30, **kw))

    def post(self, path, data=None, params=None, **kw):
        return self._seen(self.web.post(self.base + path, params=params, data=data,
                                        headers=self._headers(kw), allow_redirects=False,
                                        timeout=30, **kw))

    def authorize(self, params):
        """GET /oauth/authorize; the answer."""
        return self.get("/oauth/authorize", params=params)

    def login(self, login, password, token=True, **kw):
        """The login page, then its form (with the page's token unless `token` is False)."""
        self.get("/login")
        data = {"login": login, "password": password}
        if token:
            data["csrf_token"] = self.token
        return self.post("/login", data=data, **kw)

    def consent(self, answer, token=None, **kw):
        """The consent page, then its form with `answer` ("allow", "deny", or None for
        none) and the page's token (or `token` when given; "" sends none)."""
        self.get("/auth")
        data = {}
        if answer:
            data["consent"] = answer
        t = self.token if token is None else token
        if t:
            data["csrf_token"] = t
        return self.post("/oauth/authorize", data=data, **kw)


def landed(r):
    """(address without query and fragment, query values, fragment values) of a redirect."""
    loc = r.headers.get("Location", "")
    parts = urllib.parse.urlsplit(loc)
    where = loc.split("?")[0].split("#")[0]
    return where, urllib.parse.parse_qs(parts.query), urllib.parse.parse_qs(parts.fragment)
