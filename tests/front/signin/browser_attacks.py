"""Pages of another site against the gateway, in a headless Chromium (chromedriver, selenium).

The other site is a loopback server of this script on a port of its own; Chromium resolves
the names "evil.example" and "hub.test" to 127.0.0.1 (a rebinding name, and a name the
gateway was told is its own). Prints one JSON object of what the browser saw; the C++ test
judges it.

usage: browser_attacks.py <gateway port>
"""
import http.server
import json
import sys
import threading
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from headless import chromium

api = int(sys.argv[1])

REGISTER = """<!doctype html><title>Win a prize</title>
<form method="POST" action="http://127.0.0.1:%d/register">
<input name="site" value="Mallory's"><input name="login" value="mallory">
<input name="password" value="mallory-pass"></form>
<script>document.forms[0].submit()</script>""" % api


class Site(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = (REGISTER if self.path == "/register.html" else "<!doctype html><title>x</title>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
threading.Thread(target=site.serve_forever, daemon=True).start()
evil = "http://evil.example:%d" % site.server_address[1]

driver = chromium("--host-resolver-rules=MAP evil.example 127.0.0.1, MAP hub.test 127.0.0.1")
seen = {}

# Opens a websocket from the page now shown and reports "open" or "refused".
SOCKET = """
const done = arguments[arguments.length - 1];
const ws = new WebSocket(arguments[0]);
ws.onopen = () => { ws.close(); done("open"); };
ws.onerror = () => done("refused");
"""


def text():
    return driver.find_element(By.TAG_NAME, "body").text


try:
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(60)
    # A page of another site posts a registration form in the owner's browser.
    driver.get(evil + "/register.html")
    WebDriverWait(driver, 60).until(lambda d: d.current_url.startswith("http://127.0.0.1:"))
    WebDriverWait(driver, 60).until(lambda d: text() != "")
    seen["register"] = text()
    # Pages and sockets through a name that is not the gateway's (DNS rebinding).
    pages = {}
    for name in ("evil.example", "hub.test", "localhost", "127.0.0.1"):
        driver.get("http://%s:%d/login" % (name, api))
        pages[name] = driver.title or text()
    seen["pages"] = pages
    driver.get("http://evil.example:%d/api/v1/sites" % api)
    seen["api"] = text()
    sockets = {}
    driver.get(evil + "/")
    sockets["evil page, evil name"] = driver.execute_async_script(
        SOCKET, "ws://evil.example:%d/app/key" % api)
    sockets["evil page, gateway address"] = driver.execute_async_script(
        SOCKET, "ws://127.0.0.1:%d/app/key" % api)
    driver.get("http://127.0.0.1:%d/login" % api)
    sockets["own page"] = driver.execute_async_script(SOCKET, "ws://127.0.0.1:%d/app/key" % api)
    driver.get("http://hub.test:%d/login" % api)
    sockets["own name"] = driver.execute_async_script(SOCKET, "ws://hub.test:%d/app/key" % api)
    seen["sockets"] = sockets
finally:
    driver.quit()
    site.shutdown()
print(json.dumps(seen))
