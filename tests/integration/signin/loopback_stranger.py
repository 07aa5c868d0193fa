#!/usr/bin/python3
"""What another local user can do to a sign-in's loopback port. The tests run
it as that user (setpriv).

Usage:
  loopback_stranger.py hog <port> <count>
      Keeps <count> connections to 127.0.0.1:<port> open, each with a request
      that never ends, and opens a new one for each the listener closes.
      Prints "holding" once all are open and "full" at the first one closed;
      at SIGTERM prints "closed <n>" and ends.
  loopback_stranger.py squat
      Listens on a free port of ::1 and prints it; then prints the request
      line of each connection it gets ("(nothing)" when none came).
  loopback_stranger.py get <url>
      Sends one GET; prints the status.
"""
import selectors
import signal
import socket
import sys
import urllib.error
import urllib.request


def hog(port, count):
    selector = selectors.DefaultSelector()
    closed = 0

    def connect():
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /cb?code=HOG")
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)

    def ended(*_):
        print("closed %d" % closed, flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, ended)
    for _ in range(count):
        connect()
    print("holding", flush=True)
    while True:
        for key, _ in selector.select():
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data:
                continue
            selector.unregister(s)
            s.close()
            closed += 1
            if closed == 1:
                print("full", flush=True)
            connect()


def squat():
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.bind(("::1", 0))
    s.listen(16)
    print(s.getsockname()[1], flush=True)
    while True:
        connection, _ = s.accept()
        connection.settimeout(10)
        try:
            line = connection.recv(4096).split(b"\r\n")[0]
        except OSError:
            line = b""
        print(line.decode("utf-8", "replace") or "(nothing)", flush=True)
        connection.close()


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=20) as answer:
            print(answer.status, flush=True)
    except urllib.error.HTTPError as error:
        print(error.code, flush=True)


def main():
    mode = sys.argv[1]
    if mode == "hog":
        hog(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "squat":
        squat()
    elif mode == "get":
        get(sys.argv[2])


if __name__ == "__main__":
    main()
