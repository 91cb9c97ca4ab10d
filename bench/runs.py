"""Running a benchmark's commands: wall time, peak resident set and why a run failed."""
import os
import re
import resource
import signal
import subprocess
import time


class Run:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def run(cmd, log, timeout, mem_limit, env=None):
    """Run CMD with its output to LOG.out/.err; wall time, peak resident set (MB) and the
    reason it failed (None when it exit 0). The peak is /usr/bin/time's %M: the maximum
    resident set of a process forked from that small program, not from this interpreter
    (a child forked from here keeps this process's high-water mark through exec)."""
    def limits():
        os.setsid()
        if mem_limit:
            resource.setrlimit(resource.RLIMIT_AS, (mem_limit, mem_limit))

    timing = log + ".time"
    with open(log + ".out", "w") as out, open(log + ".err", "w") as err:
        t = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-o", timing, "-f", "%M %x"] + cmd, stdout=out,
                                stderr=err, stdin=subprocess.DEVNULL, preexec_fn=limits, env=env)
        try:
            proc.wait(timeout)
            timed_out = False
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            timed_out = True
        wall = time.perf_counter() - t
    peak, code, signalled = None, proc.returncode, None
    try:
        with open(timing) as f:
            lines = [line.strip() for line in f if line.strip()]
        for line in lines:
            m = re.match(r"Command terminated by signal (\d+)", line)
            if m:
                signalled = int(m.group(1))
        kb, code = lines[-1].split()
        peak, code = int(kb) / 1024.0, int(code)
    except (OSError, ValueError, IndexError):
        pass
    reason = None
    if timed_out:
        reason = "timeout after %g s" % timeout
    elif signalled is not None:
        reason = "killed by %s" % signal.Signals(signalled).name
    elif code != 0:
        lines = [line.strip() for line in open(log + ".err", errors="replace") if line.strip()]
        reason = "exit %s: %s" % (code, lines[-1][:200] if lines else "no message")
    return Run(wall=wall, peak_mb=peak, reason=reason,
               stdout=open(log + ".out", errors="replace").read(),
               stderr=open(log + ".err", errors="replace").read())
