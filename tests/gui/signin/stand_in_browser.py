#!/usr/bin/env python3
"""A stand-in for the user's browser, registered as the test session's https
handler by a desktop entry.

Usage: stand_in_browser.py <url>

Like a browser it loads the address and follows the answers' redirects
(http and https, the test CA trusted); a redirect to any other scheme is
handed to the desktop with `gio open`, which starts that scheme's handler.
A page that is no redirect ends the visit. A file:// address is read from
the disk (so is a path: the desktop may hand a local file over as its path),
and its meta refresh is followed like a redirect.

It reads and writes in the folder $STAND_IN_BROWSER_DIR:
  mode      "follow" (the default, also without the file) or "hold": the user
            never finishes, the address is only recorded
  ca.pem    the CA whose certificates it trusts
  visits    one JSON line per run: {"url", "argv": <its command line, from
            /proc/self/cmdline>, "file": <for a file: {"path",
            "mode", "uid", "text"}, else null>, "target": <where a file's
            refresh leads, else the address>, "mode", "steps": [{"url",
            "status"}], "handedOff": <URL given to gio open or null>,
            "page": <the last page's text or null>, "gioStatus"}
"""
import html
import http.client
import json
import os
import re
import ssl
import subprocess
import sys
import urllib.parse

MAX_HOPS = 10


def fetch(url, context):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        connection = http.client.HTTPSConnection(parts.hostname, parts.port or 443, context=context, timeout=20)
    else:
        connection = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=20)
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    connection.request("GET", target, headers={"User-Agent": "stand-in-browser", "Accept": "text/html"})
    response = connection.getresponse()
    body = response.read()
    location = response.getheader("Location")
    connection.close()
    return response.status, location, body


REFRESH = re.compile(r'<meta http-equiv="refresh" content="\d+;url=([^"]*)"', re.IGNORECASE)


def read_file_url(url, visit):
    """Reads a file:// page as a browser would; gives where its refresh leads."""
    path = url if url.startswith("/") else urllib.parse.unquote(urllib.parse.urlsplit(url).path)
    info = os.stat(path)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    visit["file"] = {"path": path, "mode": info.st_mode & 0o7777, "uid": info.st_uid, "text": text}
    found = REFRESH.search(text)
    return html.unescape(found.group(1)) if found else None


def main():
    url = sys.argv[1]
    folder = os.environ["STAND_IN_BROWSER_DIR"]
    mode = "follow"
    try:
        with open(os.path.join(folder, "mode")) as f:
            mode = f.read().strip() or "follow"
    except FileNotFoundError:
        pass
    with open("/proc/self/cmdline", "rb") as f:
        argv = [part.decode("utf-8", "replace") for part in f.read().split(b"\0") if part]
    visit = {"url": url, "argv": argv, "file": None, "target": url, "mode": mode, "steps": [], "handedOff": None,
             "page": None, "gioStatus": None}
    try:
        if url.startswith("/") or urllib.parse.urlsplit(url).scheme == "file":
            visit["target"] = read_file_url(url, visit)
            url = visit["target"]
        if mode == "follow":
            context = ssl.create_default_context(cafile=os.path.join(folder, "ca.pem"))
            current = url
            for _ in range(MAX_HOPS):
                status, location, body = fetch(current, context)
                visit["steps"].append({"url": current, "status": status})
                if status in (301, 302, 303, 307, 308) and location:
                    following = urllib.parse.urljoin(current, location)
                    scheme = urllib.parse.urlsplit(following).scheme.lower()
                    if scheme in ("http", "https"):
                        current = following
                        continue
                    visit["handedOff"] = following
                    visit["gioStatus"] = subprocess.run(["gio", "open", following]).returncode
                else:
                    visit["page"] = body.decode("utf-8", "replace")
                break
    except Exception as error:  # recorded for the test to show
        visit["error"] = repr(error)
    with open(os.path.join(folder, "visits"), "a") as f:
        f.write(json.dumps(visit) + "\n")


if __name__ == "__main__":
    main()
