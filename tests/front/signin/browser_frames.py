"""A page of another origin frames the gateway's login and consent pages in a headless
Chromium (chromedriver, selenium): the browser must refuse to show them. A frame of a page
of the gateway that may be framed (an API answer) shows that the page does frame what it may.
Prints one JSON object: per framed path, the address the frame's document has and whether
the page's form is in it; the C++ test judges it.

usage: browser_frames.py <origin of the gateway>
"""
import http.server
import json
import sys
import threading

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from headless import chromium

origin = sys.argv[1]
PATHS = ["/login", "/auth", "/oauth/authorize?client_id=mobile", "/frameable-answer"]


class Framing(http.server.BaseHTTPRequestHandler):
    """The other site: one page with a frame of each path."""

    def do_GET(self):
        frames = "".join('<iframe id="f%d" src="%s%s"></iframe>' % (i, origin, p)
                         for i, p in enumerate(PATHS))
        body = ("<!DOCTYPE html><html><body>%s</body></html>" % frames).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Framing)
threading.Thread(target=site.serve_forever, daemon=True).start()
other = "http://127.0.0.1:%d/" % site.server_address[1]

driver = chromium()
seen = {"other": other.startswith("http://127.0.0.1:") and not origin.startswith("http://127.0.0.1:")}
try:
    driver.set_page_load_timeout(60)
    driver.get(other)
    WebDriverWait(driver, 60).until(
        lambda d: d.execute_script("return document.readyState") == "complete")
    for i, path in enumerate(PATHS):
        driver.switch_to.default_content()
        driver.switch_to.frame(driver.find_element(By.ID, "f%d" % i))
        WebDriverWait(driver, 60).until(
            lambda d: d.execute_script("return document.readyState") == "complete")
        seen[path] = [driver.execute_script("return location.href").startswith(origin),
                      len(driver.find_elements(By.TAG_NAME, "form")) > 0]
finally:
    driver.quit()
    site.shutdown()
print(json.dumps(seen))
