"""Walking the application's accessible tree on an accessibility bus of the
test's own, and pressing real keys.

The test runs inside its own D-Bus session (dbus-run-session): the session
bus activates at-spi-bus-launcher (at-spi2-core), which starts the
accessibility bus and its registry for this session only, so the programs of
tests beside it never show in the walk.
"""

import os
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def wait_for(condition, timeout=30.0, step=0.1):
    """Polls `condition` until it answers something true; that answer, or
    None after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = condition()
        except gi.repository.GLib.GError:
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(step)


def application_of(pid):
    """The accessible application of process `pid` on the desktop, or None."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except gi.repository.GLib.GError:
            continue
    return None


def applications():
    """Every application on the accessibility bus (the test's own: only its
    programs and their web processes)."""
    desktop = Atspi.get_desktop(0)
    apps = []
    for i in range(desktop.get_child_count()):
        try:
            app = desktop.get_child_at_index(i)
        except gi.repository.GLib.GError:
            continue
        if app is not None:
            apps.append(app)
    return apps


def walk(node, depth=0, limit=40):
    """Every accessible at and below `node`, depth first."""
    if node is None or depth > limit:
        return
    yield node
    try:
        count = node.get_child_count()
    except gi.repository.GLib.GError:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except gi.repository.GLib.GError:
            continue
        yield from walk(child, depth + 1, limit)


def role(node):
    return node.get_role_name()


def states(node):
    state_set = node.get_state_set()
    return {s.value_nick for s in Atspi.StateType.__enum_values__.values() if state_set.contains(s)}


def find(root, role_name, name=None, showing=False):
    """The accessibles below `root` with that role (and name); with `showing`,
    only those on screen (a window also holds controls it keeps hidden, such
    as the find bar's)."""
    found = []
    for node in walk(root):
        try:
            if role(node) == role_name and (name is None or node.get_name() == name):
                if showing and "showing" not in states(node):
                    continue
                found.append(node)
        except gi.repository.GLib.GError:
            continue
    return found


def first_showing(nodes):
    """Of `nodes`, one on screen if there is one, else the first."""
    on_screen = [n for n in nodes if "showing" in states(n)]
    return (on_screen or nodes or [None])[0]


def focused(root):
    """The accessible below `root` that holds keyboard focus, or None."""
    for node in walk(root):
        try:
            if "focused" in states(node):
                return node
        except gi.repository.GLib.GError:
            continue
    return None


def labelled_by(node):
    """The names of the labels that label `node`."""
    names = []
    for relation in node.get_relation_set():
        if relation.get_relation_type() == Atspi.RelationType.LABELLED_BY:
            for i in range(relation.get_n_targets()):
                names.append(relation.get_target(i).get_name())
    return names


def key(*keys, window=None):
    """Presses real keys through the X server's XTEST (xdotool), into the
    window that has focus: give it with focus_window() first. (`window` only
    says which one that should be; events sent to a window directly are marked
    synthetic, and toolkits may treat them otherwise.)"""
    del window
    subprocess.run(["xdotool", "key", "--delay", "60"] + list(keys), check=True)


def windows_of(pid):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True, text=True)
    return [int(w) for w in found.stdout.split()]


def focus_window(pid):
    """Gives keyboard focus to the visible window of `pid` (no window manager
    runs on the test display, so X's focus is set directly)."""
    ids = wait_for(lambda: windows_of(pid), timeout=30)
    if not ids:
        raise AssertionError("process %d shows no window" % pid)
    for window in ids:
        subprocess.run(["xdotool", "windowraise", str(window)], check=False)
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=False)
    return ids[-1]


class AppHome:
    """A home of the application's own, as the C++ GUI tests make it."""

    def __init__(self, root):
        self.root = Path(root)
        self.env = dict(os.environ)
        runtime = self.root / "runtime"
        runtime.mkdir(parents=True, exist_ok=True)
        runtime.chmod(0o700)
        self.env.update({
            "HOME": str(self.root),
            "XDG_DATA_HOME": str(self.root / "data"),
            "XDG_CONFIG_HOME": str(self.root / "config"),
            "XDG_CACHE_HOME": str(self.root / "cache"),
            "XDG_RUNTIME_DIR": str(runtime),
            "QUORVALE_APP_URL": "http://127.0.0.1:1/",
        })
        # The accessibility bridge is what these tests are about.
        for name in ("NO_AT_BRIDGE", "QUORVALE_IPC_PORT", "GDK_BACKEND", "GTK_IM_MODULE", "LC_ALL"):
            self.env.pop(name, None)
        self.env["GTK_A11Y"] = "atspi"

    def log(self, profile):
        return self.root / "data" / "New Veltrix" / profile / "New Quorvale.log"

    def log_text(self, profile):
        path = self.log(profile)
        return path.read_text(errors="replace") if path.exists() else ""


class Process:
    """A program of the test's, ended (SIGTERM, then SIGKILL) at exit."""

    def __init__(self, argv, env, stdout=subprocess.DEVNULL):
        self.popen = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                      stderr=subprocess.DEVNULL, text=True)
        self.pid = self.popen.pid

    def stop(self):
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(20)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        return self.popen.returncode


def read_line(stream, timeout=30.0):
    """The next line a child writes to `stream`, stripped; "" when none comes
    within `timeout` seconds (the child hangs or has ended)."""
    import select
    ready, _, _ = select.select([stream], [], [], timeout)
    return stream.readline().strip() if ready else ""


def temp_root():
    return tempfile.mkdtemp(prefix="veltrix-access.")
