#!/usr/bin/env python3
"""A word composed through an input method with real keys, in the page's
input and in a native dialog's entry: the composed text arrives, and the page
sees compositionstart, compositionupdate and compositionend in that order.

  dbus-run-session -- python3 input_method_test.py ibus|fcitx5 --app <new-veltrix> --dialogs <veltrix_dialog_host>

Each run starts the input method's daemon on its own session bus, with the
Japanese engine Anthy: Ctrl+J turns it to hiragana, "a" "i" compose "あい"
and Return commits it. Exits 77 (skipped) when the input method is not
installed or does not come up.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import access_support as a11y

HERE = Path(__file__).resolve().parent
FIXTURE = HERE.parent.parent / "fixtures" / "webapp" / "serve.py"
WORD = "あい"


def start_ibus(env):
    if not shutil.which("ibus-daemon") or not Path("/usr/share/ibus/component/anthy.xml").exists():
        return None, "ibus or ibus-anthy is not installed"
    daemon = subprocess.Popen(["ibus-daemon", "--replace", "--xim", "--panel=disable",
                               "--config=/usr/libexec/ibus-memconf"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    def engine_set():
        listed = subprocess.run(["ibus", "list-engine"], env=env, capture_output=True, text=True).stdout
        if "anthy - " not in listed:
            return False
        subprocess.run(["ibus", "engine", "anthy"], env=env, capture_output=True)
        return subprocess.run(["ibus", "engine"], env=env, capture_output=True, text=True).stdout.strip() == "anthy"

    engine = a11y.wait_for(engine_set, timeout=40, step=1)
    if not engine:
        daemon.terminate()
        return None, "ibus-daemon did not take the engine anthy"
    return daemon, None


def start_fcitx5(env):
    if not shutil.which("fcitx5") or not Path("/usr/share/fcitx5/addon/anthy.conf").exists():
        return None, "fcitx5 or fcitx5-anthy is not installed"
    profile = Path(env["XDG_CONFIG_HOME"]) / "fcitx5" / "profile"
    profile.parent.mkdir(parents=True, exist_ok=True)
    profile.write_text("[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=anthy\n\n"
                       "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n"
                       "[Groups/0/Items/1]\nName=anthy\nLayout=\n\n[GroupOrder]\n0=Default\n")
    daemon = subprocess.Popen(["fcitx5", "--disable=all", "--enable=anthy,xim,dbus,dbusfrontend,ibusfrontend,"
                               "keyboard,xcb"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    up = a11y.wait_for(lambda: subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.fcitx.Fcitx5",
                                               "/controller", "org.fcitx.Fcitx.Controller1.CurrentInputMethod"],
                                              env=env, capture_output=True).returncode == 0, timeout=30, step=0.5)
    if not up:
        daemon.terminate()
        return None, "fcitx5 did not come up on the session bus"
    subprocess.run(["dbus-send", "--session", "--dest=org.fcitx.Fcitx5", "/controller",
                    "org.fcitx.Fcitx.Controller1.SetCurrentIM", "string:anthy"], env=env, capture_output=True)
    return daemon, None


def compose(toggle):
    """The keys of the word: the engine's hiragana switch, the word, Return."""
    if toggle:
        a11y.key(toggle)
        time.sleep(0.5)
    a11y.key("a", "i")
    time.sleep(0.8)
    a11y.key("Return")


def check_cursor(check, panel, lines, pid):
    """The last cursor rectangle the input method was given lies on the
    field, in screen coordinates: the window's place plus the field's box in
    the page (whose title area is part of the page)."""
    cursors = []
    while True:
        line = panel.stdout.readline()
        if not line:
            break
        if line.startswith("cursor "):
            cursors.append([int(v) for v in line.split()[1:]])
    box = next((json.loads(line[4:]) for line in lines if line.startswith("box ")), None)
    window = a11y.windows_of(pid)
    if not check(cursors and box and window, "cursor rectangles %s, the field's box %s" % (cursors[-3:], box)):
        return
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window[-1])], capture_output=True,
                              text=True).stdout
    place = dict(line.split("=", 1) for line in geometry.split())
    left, top = int(place["X"]) + box[0], int(place["Y"]) + box[1]
    x, y, _w, h = cursors[-1]
    print("cursor rectangle %s, the field at %s" % (cursors[-1], [left, top, box[2], box[3]]), flush=True)
    check(left <= x <= left + box[2] and top - 2 <= y <= top + box[3] and h > 0,
          "the cursor rectangle %s lies on the field at %s" % (cursors[-1], [left, top, box[2], box[3]]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("method", choices=["ibus", "fcitx5"])
    parser.add_argument("--app")
    parser.add_argument("--dialogs")
    options = parser.parse_args()
    home = a11y.AppHome(a11y.temp_root())
    env = dict(home.env)
    # The engines are Python and Debian's: the system's own interpreter.
    env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin"
    env["GTK_IM_MODULE"] = options.method
    env["XMODIFIERS"] = "@im=" + options.method
    for folder in ("config", "data", "cache"):
        Path(env["XDG_%s_HOME" % folder.upper()]).mkdir(parents=True, exist_ok=True)
    daemon, why = (start_ibus if options.method == "ibus" else start_fcitx5)(env)
    if daemon is None:
        print("SKIPPED: " + why)
        return 77
    # IBus's Anthy starts in Latin letters and Ctrl+J turns it to hiragana,
    # for every window after; Fcitx starts each window with its keyboard
    # layout, and Ctrl+Space turns on its input method (Anthy) there.
    toggle = "ctrl+j" if options.method == "ibus" else "ctrl+space"
    dialog_toggle = None if options.method == "ibus" else "ctrl+space"
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)
            print("FAILED: " + what, flush=True)
        return condition

    # IBus tells its panel where the cursor is: a stand-in panel of ours
    # hears it.
    panel = None
    if options.method == "ibus":
        panel = subprocess.Popen(["/usr/bin/python3", str(HERE / "ibus_panel_probe.py")], env=env,
                                 stdout=subprocess.PIPE, text=True)
        check(a11y.read_line(panel.stdout) == "ready", "the stand-in panel is up")
        os.set_blocking(panel.stdout.fileno(), False)
    server = subprocess.Popen([sys.executable, str(FIXTURE), "--port", "0"], stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    profile = "compose"
    settings = Path(env["XDG_DATA_HOME"]) / "New Veltrix" / profile / "New Veltrix.json"
    settings.parent.mkdir(parents=True, exist_ok=True)
    settings.write_text(json.dumps({"logWebConsole": True}))
    app_env = dict(env, QUORVALE_APP_URL="http://127.0.0.1:%d/compose.html" % port)
    app = a11y.Process([options.app, "--profile=" + profile, "--no-crash-monitor"], app_env)
    try:
        ready = a11y.wait_for(lambda: "compose page ready" in home.log_text(profile), timeout=60)
        check(ready, "the page is up")
        if ready:
            a11y.focus_window(app.pid)
            time.sleep(1)
            compose(toggle)
            value = 'compose value "%s"' % WORD
            arrived = a11y.wait_for(lambda: value in home.log_text(profile), timeout=10)
            # The end of the composition may follow the committed text.
            a11y.wait_for(lambda: "compose compositionend" in home.log_text(profile), timeout=5)
            lines = [line.split("compose ", 1)[1] for line in home.log_text(profile).splitlines() if "] compose " in line]
            check(arrived, "the page's input holds %s (the page saw: %s)" % (WORD, lines))
            events = [line.split()[0] for line in lines if line.startswith("composition")]
            check(events[:1] == ["compositionstart"] and "compositionend" in events and
                  events.index("compositionend") == len(events) - 1 and
                  all(e == "compositionupdate" for e in events[1:-1]) and len(events) >= 3,
                  "compositionstart, compositionupdate..., compositionend in order: %s" % events)
            check('compositionend "%s"' % WORD in lines, "compositionend carries %s" % WORD)
            if panel is not None:
                check_cursor(check, panel, lines, app.pid)
    finally:
        app.stop()
        server.terminate()
        server.wait()

    dialog = a11y.Process([options.dialogs, "proxy"], env, stdout=subprocess.PIPE)
    try:
        if a11y.read_line(dialog.popen.stdout) == "shown":
            a11y.focus_window(dialog.pid)
            a11y.key("alt+u")
            compose(dialog_toggle)
            a11y.key("Return")
            answer = a11y.read_line(dialog.popen.stdout)
            check(answer == "answer %s:" % WORD, "the dialog's entry holds %s (answered %r)" % (WORD, answer))
        else:
            check(False, "the dialog shows")
    finally:
        dialog.stop()
        if panel is not None:
            panel.terminate()
            panel.wait()
        daemon.terminate()
        daemon.wait()
    print("%s: %s" % (options.method, "ok" if not failures else "%d failed" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
