#!/usr/bin/env python3
"""Starts and stops one grid for a group of CTest tests.

  fixture.py start --state-dir DIR [--scenario FILE]
  fixture.py stop --state-dir DIR

"start" runs the grid in the background with its output in DIR/grid.out,
waits for its port and writes DIR/port, DIR/relay_key (the path of the
certificate that clients embed as the relay's key) and DIR/pid; the grid
keeps its keys in DIR/pki and records what it sees in DIR/record.jsonl. "stop" ends that grid by its
pid; with no grid started in DIR it has nothing to do, so that a stop run
again (ctest --repeat repeats each test on its own) succeeds. Both exit
non-zero with a message when they fail.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
START_SECONDS = 60
STOP_SECONDS = 10


def write(folder, name, text):
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.write(text + "\n")


def read(folder, name):
    with open(os.path.join(folder, name), encoding="utf-8") as f:
        return f.read().strip()


def alive(pid):
    """True while the process runs; an ended one waiting to be reaped counts as gone."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state != "Z"


def start(folder, scenario):
    os.makedirs(folder, mode=0o700, exist_ok=True)
    if os.path.exists(os.path.join(folder, "pid")):
        stop(folder)
    output_path = os.path.join(folder, "grid.out")
    command = [sys.executable, os.path.join(HERE, "run_grid.py"), "--record", os.path.join(folder, "record.jsonl"),
               "--pki-dir", os.path.join(folder, "pki")]
    if scenario:
        command += ["--scenario", scenario]
    with open(output_path, "w") as output:
        process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   start_new_session=True)
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        with open(output_path, encoding="utf-8") as output:
            facts = dict(line.split(" ", 1) for line in output.read().splitlines() if " " in line)
        port = facts.get("port", "")
        if port.isdigit() and "relay_key" in facts:
            write(folder, "port", port)
            write(folder, "relay_key", facts["relay_key"])
            write(folder, "pid", str(process.pid))
            print("grid started: port %s pid %d" % (port, process.pid))
            return 0
        if process.poll() is not None:
            break
        time.sleep(0.05)
    if process.poll() is None:
        process.kill()
        process.wait()
    with open(output_path, encoding="utf-8") as output:
        print("grid did not start:\n" + output.read(), file=sys.stderr)
    return 1


def stop(folder):
    pid_path = os.path.join(folder, "pid")
    if not os.path.exists(pid_path):
        print("no grid to stop in %s" % folder)
        return 0
    pid = int(read(folder, "pid"))
    os.remove(pid_path)
    if not alive(pid):
        print("grid %d had already ended" % pid, file=sys.stderr)
        return 1
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + STOP_SECONDS
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    if alive(pid):
        os.kill(pid, signal.SIGKILL)
        print("grid %d did not stop on SIGTERM and was killed" % pid, file=sys.stderr)
        return 1
    print("grid %d stopped" % pid)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["start", "stop"])
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--scenario")
    args = parser.parse_args()
    if args.action == "start":
        return start(args.state_dir, args.scenario)
    return stop(args.state_dir)


if __name__ == "__main__":
    sys.exit(main())
