#!/usr/bin/env python3
"""Runs one Windows test program under wine with virtual null-modem pairs.

Each pair is two pseudo-terminals whose masters this script relays to each
other; their slaves are linked into the prefix's dosdevices as two COM ports,
so the program under test opens one end and plays the device on the other,
as with a com0com pair on Windows. The relay keeps both slaves open itself so
that a port closed and opened again by wine never sees a hang-up.
"""
import argparse, os, re, select, signal, subprocess, sys, threading, time, tty

# The closing line GoogleTest prints when every test of the program has run.
GTEST_END = re.compile(rb"^\[==========\] \d+ tests? from \d+ test (suites?|cases?) ran\.")


class NullModemPair:
    def __init__(self, dosdevices, port_a, port_b):
        self.links = []
        self.fds = []
        ends = []
        for port in (port_a, port_b):
            master, slave = os.openpty()
            tty.setraw(slave)
            link = os.path.join(dosdevices, "com%d" % port)
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(os.ttyname(slave), link)
            self.links.append(link)
            self.fds += [master, slave]
            ends.append(master)
        self.a, self.b = ends
        self.stop = False
        self.thread = threading.Thread(target=self._relay, daemon=True)
        self.thread.start()

    def _relay(self):
        peer = {self.a: self.b, self.b: self.a}
        while not self.stop:
            try:
                ready, _, _ = select.select([self.a, self.b], [], [], 0.05)
            except OSError:
                return
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue
                view = memoryview(data)
                while view and not self.stop:
                    try:
                        n = os.write(peer[fd], view)
                        view = view[n:]
                    except BlockingIOError:
                        time.sleep(0.001)
                    except OSError:
                        break

    def close(self):
        self.stop = True
        self.thread.join(1)
        for link in self.links:
            try:
                os.unlink(link)
            except OSError:
                pass
        for fd in self.fds:
            try:
                os.close(fd)
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--com-base", type=int, default=10)
    ap.add_argument("--pairs", type=int, default=3)
    ap.add_argument("--timeout", type=int, default=900)
    ap.add_argument("--gtest", action="store_true",
                    help="a GoogleTest program: fail unless it printed its closing line "
                         "(wine exits 0 after a crash)")
    ap.add_argument("args", nargs="*")
    opt = ap.parse_args()

    prefix = os.environ["WINEPREFIX"]
    dosdevices = os.path.join(prefix, "dosdevices")
    os.makedirs(opt.workdir, exist_ok=True)
    pairs = []
    names = []
    try:
        for i in range(opt.pairs):
            a, b = opt.com_base + 2 * i, opt.com_base + 2 * i + 1
            pairs.append(NullModemPair(dosdevices, a, b))
            names.append("%d:%d" % (a, b))
        env = dict(os.environ)
        env["NUVEX_COM_PAIRS"] = ",".join(names)
        shim = env.pop("NUVEX_MODEM_SHIM", "")
        if shim:
            env["LD_PRELOAD"] = shim
        cmd = ["/usr/lib/wine/wine", opt.exe] + opt.args
        proc = subprocess.Popen(cmd, cwd=opt.workdir, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, start_new_session=True)
        finished = [False]

        def pump():
            out = sys.stdout.buffer
            for line in iter(proc.stdout.readline, b""):
                out.write(line)
                out.flush()
                if GTEST_END.match(line):
                    finished[0] = True

        pumper = threading.Thread(target=pump, daemon=True)
        pumper.start()
        try:
            rc = proc.wait(timeout=opt.timeout)
        except subprocess.TimeoutExpired:
            print("winetest: %s timed out after %d s" % (opt.exe, opt.timeout), flush=True)
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            rc = 124
        pumper.join(5)
        if rc == 0 and opt.gtest and not finished[0]:
            print("winetest: %s ended without finishing its tests (a crash?)" % opt.exe, flush=True)
            rc = 3
    finally:
        for p in pairs:
            p.close()
    sys.exit(rc)


if __name__ == "__main__":
    main()
