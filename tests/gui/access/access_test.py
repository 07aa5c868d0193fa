#!/usr/bin/env python3
"""What a screen reader and a keyboard find in the application's native
parts, in English, German and French: each control's role and name, labels
bound to their entries, default and cancel buttons, reach and activation
with real keys, and a window closed to the tray that no longer reports itself
showing or active.

  dbus-run-session -- python3 access_test.py <case> <language> --app <new-veltrix> --dialogs <veltrix_dialog_host>

Cases: title-buttons (the window's own buttons while the page shows nothing),
page-buttons (the window's buttons that the page draws),
error-page (its message and its button), proxy, certificate, pin, wait (the
dialogs). Exits 0 when every check holds, 77 (skipped) without an
accessibility bus, 1 with the failures listed.
"""

import argparse
import subprocess
import sys
import time
from pathlib import Path

import access_support as a11y

HERE = Path(__file__).resolve().parent
FIXTURE = HERE.parent.parent / "fixtures" / "webapp" / "serve.py"

TEXTS = {
    "en": {
        "close": "Close", "minimize": "Minimise", "maximize": "Maximise", "retry": "Try again",
        "proxy": "Proxy sign-in", "user": "User name", "password": "Password", "signIn": "Sign In",
        "cancel": "Cancel", "certificate": "Choose a certificate", "certificates": "Certificates",
        "choose": "Choose", "pin": "Token PIN", "pinLabel": "PIN", "unlock": "Unlock",
        "here": "Sign in here instead",
        "keys": {"user": "alt+u", "password": "alt+p", "list": "alt+e", "pin": "alt+p"},
    },
    "de": {
        "close": "Schließen", "minimize": "Minimieren", "maximize": "Maximieren", "retry": "Erneut versuchen",
        "proxy": "Anmeldung am Proxy", "user": "Benutzername", "password": "Passwort", "signIn": "Anmelden",
        "cancel": "Abbrechen", "certificate": "Zertifikat auswählen", "certificates": "Zertifikate",
        "choose": "Auswählen", "pin": "PIN des Tokens", "pinLabel": "PIN", "unlock": "Entsperren",
        "here": "Stattdessen hier anmelden",
        "keys": {"user": "alt+b", "password": "alt+p", "list": "alt+z", "pin": "alt+p"},
    },
    "fr": {
        "close": "Fermer", "minimize": "Réduire", "maximize": "Agrandir", "retry": "Réessayer",
        "proxy": "Connexion au proxy", "user": "Nom d’utilisateur", "password": "Mot de passe",
        "signIn": "Se connecter", "cancel": "Annuler", "certificate": "Choisir un certificat",
        "certificates": "Certificats", "choose": "Choisir", "pin": "Code PIN du jeton", "pinLabel": "Code PIN",
        "unlock": "Déverrouiller", "here": "Se connecter ici",
        "keys": {"user": "alt+u", "password": "alt+p", "list": "alt+e", "pin": "alt+p"},
    },
}
LOCALES = {"en": "en_US", "de": "de_DE", "fr": "fr_FR"}


class Checks:
    def __init__(self):
        self.failures = []

    def that(self, condition, what):
        if not condition:
            self.failures.append(what)
            print("FAILED: " + what, flush=True)
        return condition


def language_env(env, language):
    env = dict(env)
    env["LANGUAGE"] = LOCALES[language]
    env["LANG"] = "C.UTF-8"
    return env


def describe(node):
    try:
        return "%s %r %s" % (a11y.role(node), node.get_name(), sorted(a11y.states(node)))
    except Exception as e:  # noqa: BLE001
        return "<gone: %s>" % e


def start_app(home, profile, url, language):
    env = language_env(home.env, language)
    env["QUORVALE_APP_URL"] = url
    return a11y.Process([ARGS.app, "--profile=" + profile, "--no-crash-monitor"], env)


def title_buttons(check, language):
    """The toolkit's buttons that stand in while the page shows nothing (its
    first load hangs): push buttons with names, reached with Ctrl+F6 and Tab,
    pressed with Enter or Space; Close hides the window, which then reports
    itself neither showing nor active."""
    t = TEXTS[language]
    server = subprocess.Popen([sys.executable, str(FIXTURE), "--port", "0"], stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    home = a11y.AppHome(a11y.temp_root())
    app = start_app(home, "access-" + language, "http://127.0.0.1:%d/slow" % port, language)
    try:
        accessible = a11y.wait_for(lambda: a11y.application_of(app.pid), timeout=60)
        if not check.that(accessible, "the application is on the accessibility bus"):
            return
        shown = lambda name: a11y.find(accessible, "push button", name, showing=True)  # noqa: E731
        buttons = a11y.wait_for(lambda: all(len(shown(t[k])) == 1 for k in ("close", "minimize", "maximize")) and [
            shown(t[k])[0] for k in ("close", "minimize", "maximize")], timeout=30)
        if not check.that(buttons and len(buttons) == 3, "three push buttons named %s, %s, %s"
                          % (t["close"], t["minimize"], t["maximize"])):
            for node in a11y.walk(accessible):
                print("  " + describe(node))
            return
        for button in buttons:
            check.that("focusable" in a11y.states(button), "%s is focusable" % button.get_name())
        window = a11y.focus_window(app.pid)
        a11y.key("ctrl+F6", window=window)
        now = a11y.wait_for(lambda: a11y.focused(accessible), timeout=5)
        check.that(now is not None and now.get_name() == t["close"],
                   "Ctrl+F6 moves focus to %s (it is on %s)" % (t["close"], now and describe(now)))
        a11y.key("Tab", window=window)
        now = a11y.wait_for(lambda: (lambda f: f if f and f.get_name() == t["minimize"] else None)(
            a11y.focused(accessible)), timeout=5)
        check.that(now is not None, "Tab moves on to %s" % t["minimize"])
        a11y.key("ctrl+F6", window=window)
        # The page's own tree lives in its web process, a program of its own
        # on the bus: here focus only leaves the window's buttons.
        left = a11y.wait_for(lambda: not any("focused" in a11y.states(b) for b in buttons), timeout=5)
        check.that(left, "Ctrl+F6 moves focus back into the page")
        a11y.key("ctrl+F6", window=window)
        check.that(a11y.wait_for(lambda: (lambda f: f and f.get_name() == t["close"])(a11y.focused(accessible)),
                                 timeout=5), "Ctrl+F6 from the page reaches %s again" % t["close"])
        # English presses Enter, the others Space: both press a button.
        a11y.key("Return" if language == "en" else "space", window=window)
        hidden = a11y.wait_for(lambda: not a11y.windows_of(app.pid), timeout=10)
        check.that(hidden, "%s hides the window" % t["close"])
        time.sleep(1)
        for node in a11y.walk(accessible, limit=1):
            if a11y.role(node) == "frame":
                st = a11y.states(node)
                check.that(not ({"showing", "visible", "active"} & st),
                           "the hidden window reports neither showing, visible nor active: %s" % sorted(st))
        check.that(app.popen.poll() is None, "the application stays up")
    finally:
        app.stop()
        server.terminate()
        server.wait()


def page_buttons(check, language):
    """The window's buttons that the page draws (in a closed shadow root):
    push buttons with names in the user's language, reached with Tab from
    the page's own field, pressed with Enter or Space."""
    t = TEXTS[language]
    server = subprocess.Popen([sys.executable, str(FIXTURE), "--port", "0"], stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    home = a11y.AppHome(a11y.temp_root())
    profile = "page-" + language
    settings = home.log(profile).parent / "New Veltrix.json"
    settings.parent.mkdir(parents=True, exist_ok=True)
    settings.write_text('{"logWebConsole": true}')
    app = start_app(home, profile, "http://127.0.0.1:%d/buttons.html" % port, language)
    try:
        accessible = a11y.wait_for(lambda: a11y.application_of(app.pid), timeout=60)
        if not check.that(accessible, "the application is on the accessibility bus"):
            return
        names = [t["close"], t["minimize"], t["maximize"]]
        buttons = a11y.wait_for(lambda: all(a11y.find(accessible, "push button", n) for n in names) and [
            a11y.first_showing(a11y.find(accessible, "push button", n)) for n in names], timeout=60)
        if not check.that(buttons, "the page's push buttons named %s" % names):
            for node in a11y.walk(accessible):
                print("  " + describe(node))
            return
        for button in buttons:
            check.that("focusable" in a11y.states(button), "%s is focusable" % button.get_name())
        check.that(a11y.wait_for(lambda: "focus page ready" in home.log_text(profile), timeout=30), "the page is up")
        a11y.focus_window(app.pid)
        # The page says where focus goes (the buttons show as their host).
        reached = False
        for _ in range(4):
            a11y.key("Tab")
            if a11y.wait_for(lambda: "focus window-buttons" in home.log_text(profile), timeout=2):
                reached = True
                break
        if not check.that(reached, "Tab from the page's field reaches the window's buttons"):
            return
        # The first of them, Close, has focus.
        a11y.key("Return" if language == "en" else "space")
        check.that(a11y.wait_for(lambda: not a11y.windows_of(app.pid), timeout=10),
                   "%s pressed from the keyboard hides the window" % t["close"])
        check.that(app.popen.poll() is None, "the application stays up")
    finally:
        app.stop()
        server.terminate()
        server.wait()


def error_page(check, language):
    """The error page's message and its button, from WebKit's own tree: the
    message is announced when it shows, the button has its name, Tab
    reaches it and Enter presses it."""
    t = TEXTS[language]
    server = subprocess.Popen([sys.executable, str(FIXTURE), "--port", "0"], stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    home = a11y.AppHome(a11y.temp_root())
    profile = "error-" + language
    # The fixture closes the connection without an answer: the load fails.
    app = start_app(home, profile, "http://127.0.0.1:%d/hangup" % port, language)
    try:
        accessible = a11y.wait_for(lambda: a11y.application_of(app.pid), timeout=60)
        if not check.that(accessible, "the application is on the accessibility bus"):
            return
        button = a11y.wait_for(lambda: (a11y.find(accessible, "push button", t["retry"]) or [None])[0], timeout=60)
        if not check.that(button, "a push button named %s" % t["retry"]):
            for node in a11y.walk(accessible):
                print("  " + describe(node))
            return
        check.that("focusable" in a11y.states(button), "the button is focusable")
        # WebKit gives role="alert" the role its toolkit calls notification.
        check.that(a11y.find(accessible, "notification") or a11y.find(accessible, "alert"),
                   "the error's message is an alert, read out when it shows")
        failed = home.log_text(profile).count("Main navigation failed")
        a11y.focus_window(app.pid)
        reached = False
        for _ in range(8):
            a11y.key("Tab")
            if a11y.wait_for(lambda: "focused" in a11y.states(button), timeout=2):
                reached = True
                break
        if check.that(reached, "Tab reaches %s" % t["retry"]):
            a11y.key("Return")
            check.that(a11y.wait_for(lambda: home.log_text(profile).count("Main navigation failed") > failed, 20),
                       "Enter on %s loads the application again" % t["retry"])
    finally:
        app.stop()
        server.terminate()
        server.wait()


def dialog(check, kind, language):
    """One dialog as the application makes it: its title, its fields named by
    their labels, its default and cancel buttons, and a real answer typed
    with the keys a user would press."""
    t = TEXTS[language]
    env = language_env(dict(a11y.AppHome(a11y.temp_root()).env), language)
    host = a11y.Process([ARGS.dialogs, kind], env, stdout=subprocess.PIPE)
    try:
        if not check.that(a11y.read_line(host.popen.stdout) == "shown", "the dialog host shows its dialog"):
            return
        accessible = a11y.wait_for(lambda: a11y.application_of(host.pid), timeout=30)
        if not check.that(accessible, "the dialog host is on the accessibility bus"):
            return
        title = {"proxy": t["proxy"], "certificate": t["certificate"], "pin": t["pin"]}.get(kind)
        if title:
            frames = a11y.wait_for(lambda: a11y.find(accessible, "dialog", title), timeout=20)
            check.that(frames, "a dialog titled %s" % title)
            if frames:
                check.that(frames[0].get_description(), "the dialog describes what it asks")
        buttons = {}
        names = {"proxy": ("cancel", "signIn"), "certificate": ("cancel", "choose"), "pin": ("cancel", "unlock"),
                 "wait": ("cancel", "here")}[kind]
        for key in names:
            found = a11y.wait_for(lambda: a11y.find(accessible, "push button", t[key]), timeout=10)
            check.that(found, "a push button named %s" % t[key])
            buttons[key] = found[0] if found else None
        if kind != "wait" and buttons.get(names[1]) is not None:
            check.that("is-default" in a11y.states(buttons[names[1]]), "%s is the default button" % t[names[1]])
        fields = {"proxy": [("user", "text"), ("password", "password text")], "certificate": [("certificates", "table")],
                  "pin": [("pinLabel", "password text")], "wait": []}[kind]
        for key, field_role in fields:
            found = a11y.find(accessible, field_role, t[key])
            if check.that(found, "a %s named %s" % (field_role, t[key])):
                check.that(any(t[key] in n for n in a11y.labelled_by(found[0])),
                           "%s is labelled by its label (%s)" % (t[key], a11y.labelled_by(found[0])))
        window = a11y.focus_window(host.pid)
        k = t["keys"]
        if kind == "proxy":
            a11y.key(k["user"], window=window)
            subprocess.run(["xdotool", "type", "--delay", "40", "ada"], check=True)
            a11y.key(k["password"], window=window)
            subprocess.run(["xdotool", "type", "--delay", "40", "s3cret"], check=True)
            a11y.key("Return", window=window)
            expected = "ada:s3cret"
        elif kind == "certificate":
            a11y.key(k["list"], "Down", "Return", window=window)
            expected = "Ada (signing)"
        elif kind == "pin":
            a11y.key(k["pin"], window=window)
            subprocess.run(["xdotool", "type", "--delay", "40", "1234"], check=True)
            a11y.key("Escape", window=window)
            expected = "none"
        else:
            # Focus starts on Cancel; Shift+Tab reaches the other button.
            now = a11y.wait_for(lambda: a11y.focused(accessible), timeout=5)
            check.that(now is not None and now.get_name() == t["cancel"], "focus starts on %s" % t["cancel"])
            a11y.key("shift+Tab", "space", window=window)
            expected = "here"
        answer = a11y.read_line(host.popen.stdout)
        check.that(answer == "answer " + expected, "the keys answer %r (got %r)" % (expected, answer))
    finally:
        host.stop()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("case")
    parser.add_argument("language", choices=sorted(TEXTS))
    parser.add_argument("--app")
    parser.add_argument("--dialogs")
    ARGS = parser.parse_args()
    if subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                       "org.a11y.Bus.GetAddress"], capture_output=True).returncode != 0:
        print("SKIPPED: no accessibility bus (at-spi2-core) on this session")
        return 77
    check = Checks()
    if ARGS.case == "title-buttons":
        title_buttons(check, ARGS.language)
    elif ARGS.case == "page-buttons":
        page_buttons(check, ARGS.language)
    elif ARGS.case == "error-page":
        error_page(check, ARGS.language)
    else:
        dialog(check, ARGS.case, ARGS.language)
    print("%s %s: %s" % (ARGS.case, ARGS.language, "ok" if not check.failures else "%d failed" % len(check.failures)))
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
