#!/usr/bin/python3
"""One TCP stream of a file's bytes, for the data-path tests under Wine.

  bulk.py listen ADDR PORT send FILE | recv
  bulk.py connect ADDR PORT send FILE | recv

"listen" prints "listening" once it accepts, then serves one connection.
"send" writes the file and closes; "recv" reads to the end and prints the
byte count and SHA-256 of what came ("BYTES SHA256").
"""
import hashlib
import socket
import sys
import time


def main():
    role, addr, port, what = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if role == "listen":
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind((addr, port))
        ls.listen(1)
        print("listening", flush=True)
        conn, _ = ls.accept()
    else:
        deadline = time.monotonic() + 30
        while True:
            try:
                conn = socket.create_connection((addr, port), timeout=60)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
    conn.settimeout(120)
    if what == "send":
        with open(sys.argv[5], "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                conn.sendall(chunk)
        conn.shutdown(socket.SHUT_WR)
        # The peer closes once it has read everything.
        while conn.recv(65536):
            pass
    else:
        h = hashlib.sha256()
        n = 0
        while True:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            h.update(chunk)
            n += len(chunk)
        print(n, h.hexdigest(), flush=True)
    conn.close()


if __name__ == "__main__":
    main()
