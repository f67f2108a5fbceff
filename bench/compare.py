#!/usr/bin/env python3
"""Runs the workloads of bench/compare against dodoruzave (the reference
server and two daemons), rsync in daemon mode and Unison in socket mode, on
the loopback, and prints the medians and a table of our figures divided by
each peer's. Every server sits behind one counting relay (count_relay), so
bytes on the wire are counted the same way for every tool.

Usage: compare.py BUILD_DIR SOURCE_DIR [--repeat N] [--quick] [--only W1,W2,...]
                  [--tools dodoruzave,rsync,unison] [--keep]

Every process started here is ended by its PID; every wait is bounded; the
work folder (under $TMPDIR or /tmp) is removed at the end.
"""

import argparse
import os
import pwd
import grp
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SESSION = "bench"
MTIME = 1700000000


# ---------------------------------------------------------------- processes


class Procs:
    """Every process this run started, so that each can be ended by its PID."""

    def __init__(self):
        self.live = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.live.append(p)
        return p

    def stop(self, p, command=None, timeout=30):
        """Ends `p`: `command` on its standard input first when given, then
        SIGTERM, then SIGKILL, each with a bounded wait."""
        if p.poll() is None and command is not None and p.stdin is not None:
            try:
                p.stdin.write(command)
                p.stdin.flush()
            except OSError:
                pass
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(10)
        for f in (p.stdin, p.stdout, p.stderr):
            if f is not None:
                f.close()
        if p in self.live:
            self.live.remove(p)

    def stop_all(self):
        for p in list(reversed(self.live)):
            self.stop(p)


def run_timed(argv, timeout, **kw):
    """Runs a command to its end; returns (seconds, peak RSS in KiB, CPU
    seconds) of that process alone. The peak is its VmHWM as last seen every
    2 ms while it ran: the rusage of a child forked from this interpreter
    would count the interpreter's own memory."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)
    deadline = t0 + timeout
    kib = 0
    while True:
        try:
            kib = max(kib, peak_kib(p.pid))
        except OSError:
            pass
        pid, status, ru = os.wait4(p.pid, os.WNOHANG)
        if pid != 0:
            break
        if time.monotonic() > deadline:
            p.kill()
            os.wait4(p.pid, 0)
            raise RuntimeError("%s: no end after %d s" % (argv[0], timeout))
        time.sleep(0.002)
    seconds = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    if p.returncode != 0:
        raise RuntimeError("%s exited with %d: %s" % (" ".join(argv), p.returncode, err[-2000:]))
    return seconds, kib, ru.ru_utime + ru.ru_stime


def cpu_ns(pid):
    """CPU time of all threads of `pid` so far, in nanoseconds."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout, step=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


def wait_listening(port, timeout=20):
    def up():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0
    if not wait_until(up, timeout, 0.02):
        raise RuntimeError("nothing listens on port %d" % port)


class Relay:
    """The counting relay in front of one server."""

    def __init__(self, procs, binary, target_port):
        self.procs = procs
        self.p = procs.start([binary, str(target_port)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        line = self.p.stdout.readline()
        if "listening on" not in line:
            raise RuntimeError("the relay did not start")
        self.port = int(line.rsplit(":", 1)[1])

    def counts(self):
        """(bytes towards the server, bytes back) so far."""
        self.p.stdin.write("\n")
        self.p.stdin.flush()
        up, down = self.p.stdout.readline().split()
        return int(up), int(down)

    def stop(self):
        self.procs.stop(self.p)


# ---------------------------------------------------------------- data


def write_tree(root, files, size, per_dir=100, seed=1):
    """`files` files of `size` random bytes, `per_dir` to a directory; all
    with one modification time. Returns the relative paths ("/d0/f0")."""
    rnd = random.Random(seed)
    paths = []
    for i in range(files):
        d = "d%d" % (i // per_dir)
        if i % per_dir == 0:
            os.makedirs(os.path.join(root, d), exist_ok=True)
        rel = "/%s/f%d" % (d, i)
        full = root + rel
        with open(full, "wb") as f:
            f.write(rnd.randbytes(size))
        os.utime(full, (MTIME, MTIME))
        paths.append(rel)
    return paths


def write_big(path, size):
    chunk = 8 << 20
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(chunk, left)
            f.write(os.urandom(n))
            left -= n
    os.utime(path, (MTIME, MTIME))


def patch_middle(path, patch):
    """Overwrites len(patch) bytes in the middle of the file, in place."""
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.seek(size // 2 - len(patch) // 2)
        f.write(patch)


def copy_tree(src, dst):
    subprocess.run(["cp", "-a", "--reflink=auto", src + "/.", dst], check=True)


def same_tree(a, b):
    return subprocess.run(["diff", "-rq", "-x", ".VelmoraWorkingDirectory", a, b],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


# ---------------------------------------------------------------- dodoruzave


class UiListener:
    """Listens where one daemon sends its user-interface messages and keeps,
    for every path the daemon reported synchronised, when that was."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.cv = threading.Condition()
        self.seen = {}
        self.pending = set()
        self.done_at = None
        self.status = None
        self.conn = None
        threading.Thread(target=self._serve, daemon=True).start()

    def close(self):
        self.sock.close()
        if self.conn is not None:
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def expect(self, paths):
        """Waits from now on for file events of `paths` (see wait)."""
        with self.cv:
            self.pending = set(paths)
            self.done_at = None

    def wait(self, timeout):
        """The time at which the last expected path was reported, or None."""
        with self.cv:
            self.cv.wait_for(lambda: not self.pending, timeout)
            if self.pending:
                return None
            return self.done_at

    def missing(self):
        with self.cv:
            return len(self.pending)

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conn = conn
            buf = b""
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    break
                buf += data
                buf = self._parse(buf)
            conn.close()

    def _parse(self, buf):
        while buf:
            t = buf[0]
            if t in (1, 2, 101):
                if len(buf) < 7:
                    return buf
                value = int.from_bytes(buf[3:7], "big", signed=True)
                if t == 1:
                    with self.cv:
                        self.status = value
                        self.cv.notify_all()
                buf = buf[7:]
            elif t == 100:
                if len(buf) < 3:
                    return buf
                n = int.from_bytes(buf[1:3], "big")
                if len(buf) < 3 + n:
                    return buf
                buf = buf[3 + n:]
            elif t == 3:
                pos = 2
                path = None
                for _ in range(3):
                    if len(buf) < pos + 3:
                        return buf
                    fid = buf[pos]
                    n = int.from_bytes(buf[pos + 1:pos + 3], "big")
                    if len(buf) < pos + 3 + n:
                        return buf
                    if fid == 2:
                        path = buf[pos + 3:pos + 3 + n].decode()
                    pos += 3 + n
                now = time.monotonic()
                with self.cv:
                    self.seen[path] = now
                    if path in self.pending:
                        self.pending.discard(path)
                        if not self.pending:
                            self.done_at = now
                            self.cv.notify_all()
                buf = buf[pos:]
            else:
                raise RuntimeError("unknown user-interface message type %d" % t)
        return buf


class Daemon:
    """One daemon with its watched folder `root`/w and its state beside it."""

    def __init__(self, env, root, name, port, task_log=False):
        self.env = env
        self.root = root
        self.watch = os.path.join(root, "w")
        for d in ("w", "db", "log", "conf"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        shutil.copy(os.path.join(env.source, "conf/filter.default"),
                    os.path.join(root, "conf/filter"))
        self.ui = UiListener()
        conf = os.path.join(root, "client.conf")
        with open(conf, "w") as f:
            f.write('watch = "%s"\ndb_loc = "%s/db"\nserver = 127.0.0.1\nport = %d\n'
                    'session = %s\nuser = %s\nclient = "%s@bench"\nui_port = %d\n'
                    % (self.watch, root, port, SESSION, SESSION, name, self.ui.port))
            if env.worker_count:
                f.write("worker_count = %d\n" % env.worker_count)
        os.chmod(conf, 0o600)
        self.log = os.path.join(root, "log/dodoruzave_c.log")
        with open(os.path.join(root, "log/dodoruzave_c.debug"), "w") as f:
            if task_log:
                f.write("client_task_mgr_debug = 6\nexpander_debug = 6\n")
        self.conf = conf
        self.p = None

    def start(self):
        self.t0 = time.monotonic()
        out = open(os.path.join(self.root, "out.txt"), "wb")
        self.p = self.env.procs.start([self.env.daemon, self.conf], stdin=subprocess.PIPE,
                                      stdout=out, stderr=subprocess.STDOUT)
        out.close()

    def stop(self):
        if self.p is not None:
            self.env.procs.stop(self.p, command=b"\x01", timeout=60)
            self.p = None

    def close(self):
        self.stop()
        self.ui.close()

    def idle_after_rescan(self, timeout):
        """Seconds from start to the idle status after the start-up rescan."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(self.log, errors="replace") as f:
                    text = f.read()
            except OSError:
                text = ""
            done = text.find(" entries on disk, ")
            if done >= 0 and text.find("TaskManager: now 11", done) >= 0:
                return time.monotonic() - self.t0
            if self.p.poll() is not None:
                break
            time.sleep(0.002)
        raise RuntimeError("the daemon did not become idle; see %s" % self.log)


class Ours:
    name = "dodoruzave"

    def __init__(self, env):
        self.env = env

    def setup(self, work):
        self.work = work
        root = os.path.join(work, "server")
        os.makedirs(root)
        out = os.path.join(work, "server.out")
        with open(out, "wb") as o:
            self.server = self.env.procs.start(
                [self.env.server, "--root", root, "--listen", "127.0.0.1:0", "--session", SESSION],
                stdout=o, stderr=subprocess.STDOUT)

        def listening():
            with open(out, errors="replace") as f:
                return "listening on" in f.read()
        if not wait_until(listening, 20):
            raise RuntimeError("the server did not start; see %s" % out)
        with open(out) as f:
            text = f.read()
        at = text.find("listening on")
        port = int(text[text.find(":", at) + 1:].split()[0])
        self.relay = Relay(self.env.procs, self.env.relay, port)
        self.daemons = []

    def daemon(self, name, task_log=False):
        d = Daemon(self.env, os.path.join(self.work, name), name, self.relay.port, task_log)
        self.daemons.append(d)
        return d

    def teardown(self):
        for d in self.daemons:
            d.close()
        self.relay.stop()
        self.env.procs.stop(self.server)

    def first_sync(self, src, paths, timeout):
        """A starts on a copy of `src` and uploads it; then B starts empty and
        downloads it. Returns (upload s, download s, A, B)."""
        a = self.daemon("a")
        copy_tree(src, a.watch)
        a.ui.expect(paths)
        a.start()
        done = a.ui.wait(timeout)
        if done is None:
            raise RuntimeError("A uploaded only %d of %d" % (len(paths) - a.ui.missing(),
                                                           len(paths)))
        up = done - a.t0
        b = self.daemon("b")
        b.ui.expect(paths)
        b.start()
        done = b.ui.wait(timeout)
        if done is None:
            raise RuntimeError("B downloaded only %d of %d" % (len(paths) - b.ui.missing(),
                                                             len(paths)))
        down = done - b.t0
        return up, down, a, b

    def w1(self, src, paths):
        up, down, a, b = self.first_sync(src, paths, 1800)
        if not same_tree(src, b.watch):
            raise RuntimeError("B's folder differs from the source")
        return {"W1 up": up, "W1 down": down}

    def w2w3(self, src, patch):
        up, down, a, b = self.first_sync(src, ["/big"], 1800)
        r = {"W2 up": up, "W2 down": down}
        # Both idle, A's echo pulled: then the edit.
        time.sleep(self.env.settle)
        c0 = self.relay.counts()
        a.ui.expect(["/big"])
        b.ui.expect(["/big"])
        t0 = time.monotonic()
        patch_middle(os.path.join(a.watch, "big"), patch)
        t_up = a.ui.wait(600)
        if t_up is None:
            raise RuntimeError("A did not upload the edit")
        c1 = self.relay.counts()
        t_down = b.ui.wait(600)
        if t_down is None:
            raise RuntimeError("B did not download the edit")
        c2 = self.relay.counts()
        if subprocess.run(["cmp", "-s", os.path.join(a.watch, "big"),
                           os.path.join(b.watch, "big")]).returncode != 0:
            raise RuntimeError("B's file differs from A's")
        r["W3 up"] = t_up - t0
        r["W3 down"] = t_down - t_up
        r["W3 up bytes"] = (c1[0] - c0[0]) + (c1[1] - c0[1])
        r["W3 down bytes"] = (c2[0] - c1[0]) + (c2[1] - c1[1])
        return r

    def w4_prepare(self, src, paths):
        a = self.daemon("a", task_log=True)
        copy_tree(src, a.watch)
        a.ui.expect(paths)
        a.start()
        if a.ui.wait(3600) is None:
            raise RuntimeError("A uploaded only %d of %d" % (len(paths) - a.ui.missing(),
                                                           len(paths)))
        a.stop()
        self.w4_daemon = a

    def w4_restart(self):
        a = self.w4_daemon
        with open(a.log, "w"):
            pass
        a.start()
        seconds = a.idle_after_rescan(600)
        kib = peak_kib(a.p.pid)
        a.stop()
        return seconds, kib

    def w5w7(self, n, pause, idle_seconds):
        a = self.daemon("a")
        b = self.daemon("b")
        os.makedirs(os.path.join(a.watch, "lat"))
        b.ui.expect(["/lat"])
        a.start()
        b.start()
        if b.ui.wait(120) is None:
            raise RuntimeError("B did not get /lat")
        rnd = random.Random(5)
        lat = []
        for i in range(n):
            time.sleep(rnd.uniform(0, pause))
            rel = "/lat/f%d" % i
            b.ui.expect([rel])
            t0 = time.monotonic()
            with open(a.watch + rel, "wb") as f:
                f.write(b"x" * 100)
            done = b.ui.wait(120)
            if done is None:
                raise RuntimeError("%s did not arrive" % rel)
            lat.append(done - t0)
        time.sleep(self.env.settle)
        c0 = cpu_ns(a.p.pid)
        time.sleep(idle_seconds)
        idle = (cpu_ns(a.p.pid) - c0) / 1e9
        return lat, idle


# ---------------------------------------------------------------- peers


class Rsync:
    name = "rsync"

    def __init__(self, env):
        self.env = env

    def setup(self, work):
        self.work = work
        self.data = os.path.join(work, "server-data")
        os.makedirs(self.data)
        conf = os.path.join(work, "rsyncd.conf")
        user = pwd.getpwuid(os.getuid()).pw_name
        group = grp.getgrgid(os.getgid()).gr_name
        with open(conf, "w") as f:
            f.write("use chroot = no\npid file = %s/rsyncd.pid\nlog file = %s/rsyncd.log\n"
                    "[m]\npath = %s\nread only = no\nuid = %s\ngid = %s\n"
                    % (work, work, self.data, user, group))
        for _ in range(5):
            port = free_port()
            self.server = self.env.procs.start(
                ["rsync", "--daemon", "--no-detach", "--config", conf, "--address", "127.0.0.1",
                 "--port", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_listening(port, 10)
                break
            except RuntimeError:
                self.env.procs.stop(self.server)
        else:
            raise RuntimeError("the rsync daemon did not start")
        self.relay = Relay(self.env.procs, self.env.relay, port)
        self.url = "rsync://127.0.0.1:%d/m/" % self.relay.port

    def teardown(self):
        self.relay.stop()
        self.env.procs.stop(self.server)

    def up(self, local, timeout=1800):
        return run_timed(["rsync", "-a", local + "/", self.url], timeout)

    def down(self, local, timeout=1800):
        return run_timed(["rsync", "-a", self.url, local + "/"], timeout)

    def idle_pid(self):
        return self.server.pid


class Unison:
    name = "unison"

    def __init__(self, env):
        self.env = env

    def setup(self, work):
        self.work = work
        os.makedirs(os.path.join(work, "server-data"))
        os.makedirs(os.path.join(work, "server-archive"))
        env = dict(os.environ, UNISON=os.path.join(work, "server-archive"))
        for _ in range(5):
            port = free_port()
            self.server = self.env.procs.start(
                ["unison", "-socket", str(port), "-listen", "127.0.0.1"], cwd=work, env=env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_listening(port, 10)
                break
            except RuntimeError:
                self.env.procs.stop(self.server)
        else:
            raise RuntimeError("the Unison server did not start")
        self.relay = Relay(self.env.procs, self.env.relay, port)
        self.url = "socket://127.0.0.1:%d/server-data" % self.relay.port

    def teardown(self):
        self.relay.stop()
        self.env.procs.stop(self.server)

    def sync(self, local, timeout=1800):
        archive = local + ".archive"
        os.makedirs(archive, exist_ok=True)
        env = dict(os.environ, UNISON=archive)
        return run_timed(["unison", local, self.url, "-batch", "-auto", "-ui", "text", "-silent",
                          "-times", "-confirmbigdel=false", "-log=false"], timeout, env=env)

    up = sync
    down = sync

    def idle_pid(self):
        return self.server.pid


class PeerRuns:
    """The workloads for a tool without a daemon of its own: a sync is one run
    of its client, from A's folder to the server or from the server to B's."""

    def __init__(self, env, tool):
        self.env = env
        self.tool = tool
        self.name = tool.name

    def setup(self, work):
        self.work = work
        self.tool.setup(work)

    def teardown(self):
        self.tool.teardown()

    def dirs(self):
        a = os.path.join(self.work, "a")
        b = os.path.join(self.work, "b")
        os.makedirs(a)
        os.makedirs(b)
        return a, b

    def w1(self, src, paths):
        a, b = self.dirs()
        copy_tree(src, a)
        up = self.tool.up(a)[0]
        down = self.tool.down(b)[0]
        if not same_tree(src, b):
            raise RuntimeError("B's folder differs from the source")
        return {"W1 up": up, "W1 down": down}

    def w2w3(self, src, patch):
        a, b = self.dirs()
        copy_tree(src, a)
        r = {"W2 up": self.tool.up(a)[0], "W2 down": self.tool.down(b)[0]}
        # The edit comes a second later than the copies' times at most, as
        # for the daemons.
        time.sleep(self.env.settle)
        c0 = self.tool.relay.counts()
        patch_middle(os.path.join(a, "big"), patch)
        r["W3 up"] = self.tool.up(a)[0]
        c1 = self.tool.relay.counts()
        r["W3 down"] = self.tool.down(b)[0]
        c2 = self.tool.relay.counts()
        if subprocess.run(["cmp", "-s", os.path.join(a, "big"),
                           os.path.join(b, "big")]).returncode != 0:
            raise RuntimeError("B's file differs from A's")
        r["W3 up bytes"] = (c1[0] - c0[0]) + (c1[1] - c0[1])
        r["W3 down bytes"] = (c2[0] - c1[0]) + (c2[1] - c1[1])
        return r

    def w4_prepare(self, src, paths):
        a = os.path.join(self.work, "a")
        os.makedirs(a)
        copy_tree(src, a)
        self.tool.up(a, 3600)
        self.w4_dir = a

    def w4_restart(self):
        seconds, kib, _ = self.tool.up(self.w4_dir)
        return seconds, kib

    def w5w7(self, n, pause, idle_seconds):
        a, b = self.dirs()
        os.makedirs(os.path.join(a, "lat"))
        self.tool.up(a)
        self.tool.down(b)
        rnd = random.Random(5)
        lat = []
        for i in range(n):
            time.sleep(rnd.uniform(0, pause) / 10)
            rel = "/lat/f%d" % i
            t0 = time.monotonic()
            with open(a + rel, "wb") as f:
                f.write(b"x" * 100)
            self.tool.up(a)
            self.tool.down(b)
            lat.append(time.monotonic() - t0)
            if not os.path.exists(b + rel):
                raise RuntimeError("%s did not arrive" % rel)
        pid = self.tool.idle_pid()
        c0 = cpu_ns(pid)
        time.sleep(idle_seconds)
        return lat, (cpu_ns(pid) - c0) / 1e9


# ---------------------------------------------------------------- the run


class Env:
    pass


def human_bytes(n):
    if n is None:
        return "-"
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return ("%.0f %s" if unit == "B" else "%.2f %s") % (n, unit)
        n /= 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("source")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--quick", action="store_true",
                    help="smaller sizes and shorter waits, for trying the script")
    ap.add_argument("--only", default="W1,W2,W3,W4,W5,W6,W7")
    ap.add_argument("--tools", default="dodoruzave,rsync,unison")
    ap.add_argument("--worker-count", type=int, default=0,
                    help="the daemons' worker_count (default: theirs)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()

    # A run started in the background inherits SIGINT ignored; both signals
    # end it through the clean-up below.
    def interrupted(signum, frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)

    env = Env()
    env.source = os.path.abspath(args.source)
    env.daemon = os.path.join(args.build, "client/dodoruzave-daemon")
    env.server = os.path.join(args.build, "server/dodoruzave-server")
    env.relay = os.path.join(args.build, "bench/count_relay")
    env.procs = Procs()
    env.worker_count = args.worker_count
    env.settle = 1.5
    only = set(args.only.split(","))

    if args.quick:
        w1_files, big, w4_sizes, w5_n, w5_pause, w7_s = 1000, 64 << 20, [1000, 5000], 5, 2, 5
    else:
        w1_files, big, w4_sizes, w5_n, w5_pause, w7_s = 10000, 1 << 30, [10000, 100000], 20, 5, 30
    patch = random.Random(3).randbytes(1 << 20)

    base = tempfile.mkdtemp(prefix="dz-compare-", dir=os.environ.get("TMPDIR", "/tmp"))
    tools = {"dodoruzave": lambda: Ours(env),
             "rsync": lambda: PeerRuns(env, Rsync(env)),
             "unison": lambda: PeerRuns(env, Unison(env))}
    names = [t for t in args.tools.split(",") if t in tools]
    results = {t: {} for t in names}

    def record(tool, key, value):
        results[tool].setdefault(key, []).append(value)

    def session(tool_name, label, fn):
        """One fresh server (and relay) for `tool_name`, torn down after."""
        tool = tools[tool_name]()
        work = tempfile.mkdtemp(prefix=label + "-", dir=base)
        try:
            tool.setup(work)
            try:
                return fn(tool)
            finally:
                tool.teardown()
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            print("  %s %s: failed: %s" % (tool_name, label, e), flush=True)
            return None
        finally:
            shutil.rmtree(work, ignore_errors=True)

    try:
        print("work folder %s" % base, flush=True)
        if "W1" in only:
            src = os.path.join(base, "src-w1")
            os.makedirs(src)
            paths = write_tree(src, w1_files, 4096)
            for i in range(args.repeat):
                for t in names:
                    r = session(t, "w1", lambda tool: tool.w1(src, paths))
                    if r:
                        print("  %s W1 #%d: %s" % (t, i + 1, fmt(r)), flush=True)
                        for k, v in r.items():
                            record(t, k, v)
            shutil.rmtree(src)
        if "W2" in only or "W3" in only:
            src = os.path.join(base, "src-w2")
            os.makedirs(src)
            write_big(os.path.join(src, "big"), big)
            for i in range(args.repeat):
                for t in names:
                    r = session(t, "w2", lambda tool: tool.w2w3(src, patch))
                    if r:
                        print("  %s W2/W3 #%d: %s" % (t, i + 1, fmt(r)), flush=True)
                        for k, v in r.items():
                            record(t, k, v)
            shutil.rmtree(src)
        if "W4" in only or "W6" in only:
            for n in w4_sizes:
                src = os.path.join(base, "src-w4")
                os.makedirs(src)
                paths = write_tree(src, n, 100)
                for t in names:
                    def restarts(tool):
                        t0 = time.monotonic()
                        tool.w4_prepare(src, paths)
                        print("  %s W4 %d files: first sync %.1f s" %
                              (t, n, time.monotonic() - t0), flush=True)
                        out = []
                        for i in range(args.repeat):
                            out.append(tool.w4_restart())
                            print("  %s W4 %d files #%d: %.3f s, %.1f MiB" %
                                  (t, n, i + 1, out[-1][0], out[-1][1] / 1024.0), flush=True)
                        return out
                    r = session(t, "w4", restarts)
                    for seconds, kib in r or []:
                        record(t, "W4 %d" % n, seconds)
                        record(t, "W6 %d" % n, kib * 1024)
                shutil.rmtree(src)
        if "W5" in only or "W7" in only:
            for t in names:
                r = session(t, "w5", lambda tool: tool.w5w7(w5_n, w5_pause, w7_s))
                if r:
                    lat, idle = r
                    print("  %s W5: %s s; W7: %.4f s CPU in %d s" %
                          (t, " ".join("%.3f" % x for x in lat), idle, w7_s), flush=True)
                    results[t]["W5"] = lat
                    results[t]["W7"] = [idle]
    finally:
        env.procs.stop_all()
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)

    table(results, names, w1_files, big, w4_sizes, w5_n, w7_s)


def fmt(r):
    return ", ".join(("%s %s" % (k, human_bytes(v))) if "bytes" in k else ("%s %.3f s" % (k, v))
                     for k, v in r.items())


def table(results, names, w1_files, big, w4_sizes, w5_n, w7_s):
    rows = [
        ("W1 up", "W1 first sync, %d x 4 KiB, upload (s)" % w1_files, "s"),
        ("W1 down", "W1 first sync, %d x 4 KiB, download (s)" % w1_files, "s"),
        ("W2 up", "W2 first sync, %s file, upload (s)" % human_bytes(big), "s"),
        ("W2 down", "W2 first sync, %s file, download (s)" % human_bytes(big), "s"),
        ("W3 up", "W3 1 MiB changed, upload (s)", "s"),
        ("W3 down", "W3 1 MiB changed, download (s)", "s"),
        ("W3 up bytes", "W3 upload, bytes on the wire", "b"),
        ("W3 down bytes", "W3 download, bytes on the wire", "b"),
    ]
    for n in w4_sizes:
        rows.append(("W4 %d" % n, "W4 restart, nothing changed, %d files (s)" % n, "s"))
    rows.append(("W5", "W5 write to arrival, median of %d (s)" % w5_n, "s"))
    for n in w4_sizes:
        rows.append(("W6 %d" % n, "W6 peak memory, %d files" % n, "b"))
    rows.append(("W7", "W7 CPU while idle for %d s (s)" % w7_s, "s"))

    def median(t, key):
        v = results.get(t, {}).get(key)
        return statistics.median(v) if v else None

    def cell(v, kind):
        if v is None:
            return "-"
        return human_bytes(v) if kind == "b" else "%.3f" % v

    peers = [t for t in names if t != "dodoruzave"]
    head = ["workload (median)"] + names + ["ours / %s" % p for p in peers if "dodoruzave" in names]
    lines = []
    for key, label, kind in rows:
        line = [label] + [cell(median(t, key), kind) for t in names]
        if "dodoruzave" in names:
            ours = median("dodoruzave", key)
            for p in peers:
                theirs = median(p, key)
                line.append("%.2f" % (ours / theirs) if ours is not None and theirs else "-")
        lines.append(line)
    widths = [max(len(r[i]) for r in [head] + lines) for i in range(len(head))]
    print()
    print("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for line in lines:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(line, widths)) + " |")


if __name__ == "__main__":
    sys.exit(main())
