"""OAuth 2.0 client side of the gateway's tests: requests and requests-oauthlib against
the server under test. Prints one JSON object of what it saw; the C++ test judges it.

usage: oauth_client.py <base url> <mobile secret> <login> <password>
"""
import base64
import hashlib
import json
import os
import secrets
import sys
import urllib.parse

os.environ["OAUTHLIB_INSECURE_TRANSPORT"] = "1"  # plain HTTP on loopback

import requests
from oauthlib.oauth2 import BackendApplicationClient, LegacyApplicationClient
from oauthlib.oauth2.rfc6749 import errors
from requests.auth import HTTPBasicAuth
from requests_oauthlib import OAuth2Session
from signin import Browser, landed

base, secret, login, password = sys.argv[1:5]
token_url = base + "/oauth/token"
auth = HTTPBasicAuth("mobile", secret)
seen = {"tokens": []}


def error_of(fn):
    try:
        fn()
        return "none"
    except errors.OAuth2Error as e:
        return e.error


# Password grant.
pw = OAuth2Session(client=LegacyApplicationClient(client_id="mobile"))
tok = pw.fetch_token(token_url, username=login, password=password, auth=auth)
seen["password"] = {k: tok.get(k) for k in ("expires_in", "token_type", "scopes")}
seen["password"]["has_refresh"] = bool(tok.get("refresh_token"))
seen["tokens"] += [tok["access_token"], tok["refresh_token"]]
r = pw.get(base + "/api/v1/auth/me")
seen["password"]["me"] = [r.status_code, r.json().get("login")]
old_refresh = tok["refresh_token"]
new = pw.refresh_token(token_url, auth=auth)
seen["password_refresh"] = {"expires_in": new.get("expires_in"), "new_refresh": new.get("refresh_token") != old_refresh}
seen["tokens"] += [new["access_token"], new["refresh_token"]]
seen["reused_refresh"] = error_of(lambda: pw.refresh_token(token_url, refresh_token=old_refresh, auth=auth))

# Authorization code with PKCE S256, through the login and consent pages, to the app's own
# scheme; then to loopback addresses of the app's choosing.
def pkce():
    v = secrets.token_urlsafe(48)
    return v, base64.urlsafe_b64encode(hashlib.sha256(v.encode()).digest()).rstrip(b"=").decode()


verifier, challenge = pkce()
redirect = "com.hubwarden.app:/callback"
code_client = OAuth2Session("mobile", redirect_uri=redirect)
url, state = code_client.authorization_url(base + "/oauth/authorize", code_challenge=challenge,
                                           code_challenge_method="S256")
web = Browser(base)
r = web.get(url[len(base):])
seen["authorize_first"] = [r.status_code, r.headers.get("Location")]
sid = web.sid
r = web.login(login, "wrong")
seen["login_wrong"] = [r.status_code, "ERROR: " in r.text]
r = web.login(login, password)
seen["login"] = [r.status_code, r.headers.get("Location")]
seen["login_new_session"] = bool(web.sid) and web.sid != sid
r = web.get("/auth")
seen["consent"] = [r.status_code, "Allow" in r.text and "Deny" in r.text,
                   "com.hubwarden.app" in r.text]
r = web.consent("allow")
where, q, _ = landed(r)
seen["authorize"] = [r.status_code, where, q.get("state", [None])[0] == state]
code = q.get("code", [""])[0]
seen["tokens"].append(code)
tok = code_client.fetch_token(token_url, code=code, auth=auth, code_verifier=verifier)
seen["code"] = {"expires_in": tok.get("expires_in"), "has_refresh": bool(tok.get("refresh_token")),
                "scopes": tok.get("scopes")}
seen["tokens"] += [tok["access_token"], tok["refresh_token"]]
ref = code_client.refresh_token(token_url, auth=auth)
seen["code_refresh"] = {"expires_in": ref.get("expires_in")}
seen["tokens"] += [ref["access_token"], ref["refresh_token"]]
seen["code_again"] = error_of(lambda: code_client.fetch_token(token_url, code=code, auth=auth, code_verifier=verifier))


def code_for(redirect, challenge, method="S256"):
    b = Browser(base)
    b.authorize({"client_id": "mobile", "response_type": "code", "redirect_uri": redirect,
                 "state": "s", "code_challenge": challenge, "code_challenge_method": method})
    b.login(login, password)
    r = b.consent("allow")
    where, q, _ = landed(r)
    return where, q.get("code", [""])[0]


# Loopback redirects at any port (the app's own listener), IPv4 and IPv6.
seen["loopback"] = {}
for loop in ("http://127.0.0.1:53682/cb", "http://[::1]:61011/oauth/done"):
    v, ch = pkce()
    where, c = code_for(loop, ch)
    client = OAuth2Session("mobile", redirect_uri=loop)
    tok = client.fetch_token(token_url, code=c, auth=auth, code_verifier=v)
    seen["loopback"][loop] = [where, tok.get("expires_in"), bool(tok.get("refresh_token"))]
    seen["tokens"] += [c, tok["access_token"], tok["refresh_token"]]

# A code whose verifier does not match.
where, code2 = code_for(redirect, challenge)
seen["wrong_verifier"] = error_of(lambda: code_client.fetch_token(token_url, code=code2, auth=auth,
                                                                  code_verifier="x" * 50))

# Refusals.
seen["invalid_client"] = error_of(lambda: OAuth2Session(client=LegacyApplicationClient(client_id="mobile")).fetch_token(
    token_url, username=login, password=password, auth=HTTPBasicAuth("mobile", "wrong")))
seen["no_client_auth"] = requests.post(token_url, data={"grant_type": "password", "username": login,
                                                        "password": password}).status_code
seen["invalid_grant"] = error_of(lambda: OAuth2Session(client=LegacyApplicationClient(client_id="mobile")).fetch_token(
    token_url, username=login, password="wrong", auth=auth))
r = requests.post(token_url, data={"grant_type": "magic"}, auth=auth)
seen["unsupported"] = [r.status_code, r.json().get("error"), r.headers.get("Cache-Control")]

# A token request by GET.
r = requests.get(token_url, params={"grant_type": "password", "username": login, "password": password}, auth=auth)
seen["get_token"] = [r.status_code, r.json().get("expires_in"), r.headers.get("Cache-Control")]
seen["tokens"].append(r.json().get("access_token"))

# Client credentials: a token, but it names no user.
cc = OAuth2Session(client=BackendApplicationClient(client_id="mobile"))
tok = cc.fetch_token(token_url, auth=auth)
seen["client_credentials"] = {"expires_in": tok.get("expires_in"), "has_refresh": bool(tok.get("refresh_token"))}
seen["tokens"].append(tok["access_token"])
r = cc.get(base + "/api/v1/auth/me")
seen["client_credentials"]["me"] = [r.status_code, r.json()]

print(json.dumps(seen))
