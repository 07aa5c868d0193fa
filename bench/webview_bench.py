"""Shared parts of the start-up and idle benchmarks (bench/startup.py,
bench/idle.py): the page both contenders load, the bare WebKitGTK window they
are measured against, and the processes of one run.

Run them with a display and a session bus, as the GUI tests do:
  xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- python3 bench/startup.py
"""

import http.server
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# VELTRIX_APP names another build of the application (an earlier one, to
# compare against).
APP = Path(os.environ.get("VELTRIX_APP", ROOT / "build" / "bin" / "new-veltrix"))

# A static page with some text and style, as an idle application page is;
# its load event is reported back to the server that served it.
PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>Bench page</title>
<style>body { font: 14px sans-serif; margin: 2em; } li { margin: .3em 0; }</style>
</head><body>
<h1>Files</h1>
<ul>%s</ul>
<script>
addEventListener('load', () => {
  fetch('/loaded?who=' + encodeURIComponent(location.hash.slice(1)), {cache: 'no-store'});
});
</script>
</body></html>
""" % b"".join(b"<li>Document %d.docx &mdash; 12 KB</li>" % i for i in range(40))


# The same page, which also asks the application to start its local server
# on the port named after the run's name in the fragment ("#who:port"), as
# the web application does; its load event is reported once the server
# answered the request.
SERVER_PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>Bench page</title></head><body>
<h1>Files</h1>
<script>
addEventListener('load', () => {
  const [who, port] = location.hash.slice(1).split(':');
  window.nativeapp.startIpcServer('bench@example.com', Number(port)).then((inUse) => {
    fetch('/loaded?who=' + encodeURIComponent(who) + '&port=' + inUse, {cache: 'no-store'});
  });
});
</script>
</body></html>
"""


class PageServer:
    """Serves PAGE on 127.0.0.1 and records when each load event arrives."""

    def __init__(self):
        self.loaded = {}
        self.ports = {}  # the local server's port each application answered
        self.cond = threading.Condition()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.startswith("/loaded"):
                    who = self.path.split("who=", 1)[-1].split("&", 1)[0]
                    if "&port=" in self.path:
                        outer.ports[who] = int(self.path.split("&port=", 1)[1])
                    with outer.cond:
                        outer.loaded[who] = time.monotonic()
                        outer.cond.notify_all()
                    body = b"ok"
                    ctype = "text/plain"
                elif self.path.startswith("/server"):
                    body = SERVER_PAGE
                    ctype = "text/html; charset=utf-8"
                else:
                    body = PAGE
                    ctype = "text/html; charset=utf-8"
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, who):
        return "http://127.0.0.1:%d/index.html#%s" % (self.port, who)

    def server_url(self, who, port):
        """The page that has the application start its local server on `port`."""
        return "http://127.0.0.1:%d/server.html#%s:%d" % (self.port, who, port)

    def wait_loaded(self, who, timeout=60):
        deadline = time.monotonic() + timeout
        with self.cond:
            while who not in self.loaded:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("%s: no load event within %d s" % (who, timeout))
                self.cond.wait(left)
            return self.loaded.pop(who)

    def close(self):
        self.httpd.shutdown()


def build_bare_window(work):
    """Compiles bench/bare_webview.c into `work`; answers the program's path."""
    program = Path(work) / "bare_webview"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", str(program), str(ROOT / "bench" / "bare_webview.c")] + flags, check=True)
    return program


def home_environment(home):
    """A fresh user's environment inside `home` (made when missing)."""
    home = Path(home)
    runtime = home / "runtime"
    for folder in (home, home / "data", home / "config", home / "cache", runtime):
        folder.mkdir(parents=True, exist_ok=True)
    runtime.chmod(0o700)
    env = dict(os.environ)
    env.update({
        "HOME": str(home),
        "XDG_DATA_HOME": str(home / "data"),
        "XDG_CONFIG_HOME": str(home / "config"),
        "XDG_CACHE_HOME": str(home / "cache"),
        "XDG_RUNTIME_DIR": str(runtime),
        "NO_AT_BRIDGE": "1",
    })
    env.pop("QUORVALE_IPC_PORT", None)
    env.pop("GDK_BACKEND", None)
    return env


class Contender:
    """One program under test: ours, the bare window or a Chromium app window."""

    def __init__(self, name, command):
        self.name = name
        self.command = command  # a function of the URL and the environment, answering argv

    def start(self, url, env):
        if self.name == "app":
            env = dict(env, QUORVALE_APP_URL=url)
        return subprocess.Popen(self.command(url, env), env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def chromium_program():
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


def chromium_command(program):
    """A Chromium app window (what a user would pick instead of ours) on the
    URL, its profile inside the run's home folder, so that a fresh home is a
    first start for it too."""
    def command(url, env):
        argv = [program, "--app=" + url, "--user-data-dir=" + str(Path(env["HOME"]) / "chromium"),
                "--no-first-run", "--no-default-browser-check", "--password-store=basic"]
        # Chromium refuses to run as root with its sandbox.
        if os.geteuid() == 0:
            argv.append("--no-sandbox")
        return argv
    return command


def start_app_with_server(work, server, port, who="server"):
    """The application on SERVER_PAGE with its local server started on
    `port`: answers the process and its server certificate's path."""
    home = Path(work) / ("app-" + who)
    process = Contender("app", lambda url, env: [str(APP)]).start(server.server_url(who, port),
                                                                  home_environment(home))
    server.wait_loaded(who)
    if server.ports.get(who) != port:
        stop(process)
        raise RuntimeError("the application's server answered port %s, not %d" % (server.ports.get(who), port))
    found = sorted(home.glob("**/tls/cert.pem"))
    if not found:
        stop(process)
        raise RuntimeError("no server certificate under %s" % home)
    return process, str(found[0])


def contenders(work, chromium=False):
    """The bare window and the app; with `chromium`, a Chromium app window
    as well when one is installed."""
    if not APP.exists():
        raise SystemExit("build %s first (cmake --build build --target new-veltrix)" % APP)
    bare = build_bare_window(work)
    found = [Contender("bare", lambda url, env: [str(bare), url]), Contender("app", lambda url, env: [str(APP)])]
    if chromium:
        program = chromium_program()
        if program is None:
            print("chromium is not installed: its app window is left out")
        else:
            found.append(Contender("chromium", chromium_command(program)))
    return found


def children(pid):
    """Every descendant of `pid`, by the parent field of /proc/<pid>/stat."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path("/proc", entry, "stat").read_text()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        parents.setdefault(ppid, []).append(int(entry))
    found, queue = [], [pid]
    while queue:
        for child in parents.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found


def _gone(pid):
    try:
        state = Path("/proc", str(pid), "stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return True
    return state == "Z"


def stop(process, timeout=10):
    """Ends a contender the way a user's logout would (SIGTERM) and waits for
    everything it started, its crash monitor included; what is left after
    `timeout` is killed."""
    tree = children(process.pid)
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not all(_gone(pid) for pid in tree):
        time.sleep(0.05)
    for pid in tree:
        if not _gone(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def rss_kib(pid):
    for line in Path("/proc", str(pid), "status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def tree_rss_kib(pid):
    """The resident memory of `pid` and every process under it, summed."""
    total = 0
    for member in [pid] + children(pid):
        try:
            total += rss_kib(member)
        except OSError:
            pass
    return total


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


class Workspace:
    """A temporary folder removed at the end."""

    def __enter__(self):
        self.path = Path(tempfile.mkdtemp(prefix="veltrix-bench."))
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)
