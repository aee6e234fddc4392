#!/usr/bin/python3
"""The BLE co-processor's console as tests see it, on the master side of a pseudo-terminal.

The master is file descriptor 3. The console echoes the shell probe ("foo"), prints a
prompt and the shell's answer; it answers every "ble_..." command line with a response
line {"type":0,"error":N} (N 0 unless told otherwise). Lines on standard input steer it:

  hold          keep the answers of the following commands back
  release       send the answers kept back, then answer at once again
  drop          forget the answers kept back, then answer at once again
  error N       the next answer carries error N
  send TEXT     write TEXT and a line end to the console (a request, a bad line) in one
                write; each "\\n" in TEXT becomes a line end too
  quit          end

On standard output it reports "READY" once, "CMD <line>" for every command line received
and "LINE <line>" for any other line, each as soon as it arrives.
"""
import json
import os
import select
import sys

MASTER = 3


def report(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def send(text):
    data = text.encode()
    while data:
        n = os.write(MASTER, data)
        data = data[n:]


def main():
    held = False
    kept = []
    next_error = 0
    console = b""
    control = b""
    report("READY")
    while True:
        ready, _, _ = select.select([MASTER, 0], [], [])
        if 0 in ready:
            data = os.read(0, 4096)
            if not data:
                return
            control += data
            while b"\n" in control:
                line, control = control.split(b"\n", 1)
                word, _, rest = line.decode().partition(" ")
                if word == "hold":
                    held = True
                elif word == "release":
                    held = False
                    for answer in kept:
                        send(answer)
                    kept = []
                elif word == "drop":
                    held = False
                    kept = []
                elif word == "error":
                    next_error = int(rest)
                elif word == "send":
                    send(rest.replace("\\n", "\r\n") + "\r\n")
                elif word == "quit":
                    return
        if MASTER in ready:
            try:
                data = os.read(MASTER, 4096)
            except OSError:
                return
            if not data:
                return
            console += data
            while b"\n" in console:
                raw, console = console.split(b"\n", 1)
                line = raw.rstrip(b"\r").decode(errors="replace")
                if line == "foo":
                    send("foo\r\n# \r\nfoo: command not found\r\n")
                elif line.startswith("ble_"):
                    report("CMD " + line)
                    answer = json.dumps({"type": 0, "error": next_error}, separators=(",", ":"))
                    next_error = 0
                    if held:
                        kept.append(answer + "\r\n")
                    else:
                        send(answer + "\r\n")
                elif line:
                    report("LINE " + line)


if __name__ == "__main__":
    main()
