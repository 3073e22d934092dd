#!/usr/bin/env python3
"""Runs a test command with a process list of its own.

Usage: private_processes.py COMMAND [ARGUMENT...]

An update stops while any process named like its program runs, and on Linux the check reads
every process of the machine. A test run through this script has a PID namespace and a /proc of
its own: it sees only the processes it starts itself, so a program running elsewhere on the
machine (a developer's, another checkout's tests, Wine's) cannot fail it, and the check is still
tested for real against the processes the test starts.

As root the namespaces are made directly; any other user gets them inside a user namespace that
maps that user to itself, so the test keeps exactly its user's rights. Where the system allows
neither, the script says so on standard error and runs the command as it is.

In the namespace this script is the first process, as init is: it starts the command, reaps
every process left to it, passes SIGINT, SIGTERM, SIGHUP and SIGQUIT on to the command and ends
with the command's exit status. Whatever the command left running then ends with the
namespace, and so does everything in it when unshare itself is killed (a time-out).
"""

import os
import signal
import subprocess
import sys

NAMESPACES = ["--pid", "--fork", "--mount-proc", "--kill-child"]
FORWARDED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


def namespace_options():
    return NAMESPACES + ([] if os.geteuid() == 0 else ["--map-current-user"])


def why_no_namespace(options):
    """Empty when unshare can make the namespaces here, else its reason."""
    try:
        probe = subprocess.run(["unshare"] + options + ["true"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    except OSError as error:
        return "unshare: %s" % error
    if probe.returncode != 0:
        return probe.stderr.strip() or "unshare ended with %d" % probe.returncode
    return ""


def run_outside(command):
    options = namespace_options()
    reason = why_no_namespace(options)
    if reason:
        sys.stderr.write("private_processes.py: NO PROCESS LIST OF ITS OWN (%s): this test sees "
                         "every process of the machine, and one named like a program of the "
                         "profiles fails it\n" % reason)
        sys.stderr.flush()
        os.execvp(command[0], command)
    os.execvp("unshare", ["unshare"] + options +
              [sys.executable, os.path.abspath(__file__), "--init"] + command)


def run_as_init(command):
    # Signals that Python ignores are restored for the command, as a shell would leave them.
    child = subprocess.Popen(command, restore_signals=True)

    def forward(signum, _frame):
        try:
            os.kill(child.pid, signum)
        except ProcessLookupError:
            pass

    for signum in FORWARDED:
        signal.signal(signum, forward)
    while True:
        pid, status = os.waitpid(-1, 0)
        if pid != child.pid:
            continue  # an orphan handed to the namespace's first process
        child.returncode = os.waitstatus_to_exitcode(status)
        if os.WIFSIGNALED(status):
            signum = os.WTERMSIG(status)
            sys.stderr.write("private_processes.py: %s ended by %s\n" %
                             (command[0], signal.Signals(signum).name))
            return 128 + signum
        return os.WEXITSTATUS(status)


def main(argv):
    if len(argv) >= 3 and argv[1] == "--init":
        return run_as_init(argv[2:])
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    run_outside(argv[1:])
    return 1  # not reached: exec replaced the process


if __name__ == "__main__":
    sys.exit(main(sys.argv))
