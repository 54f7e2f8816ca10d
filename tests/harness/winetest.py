#!/usr/bin/env python3
"""Runs one Windows test program under wine with virtual null-modem pairs.

Each pair is two pseudo-terminals whose masters this script relays to each
other; their slaves are linked into the prefix's dosdevices as two COM ports,
so the program under test opens one end and plays the device on the other,
as with a com0com pair on Windows. The relay keeps both slaves open itself so
that a port closed and opened again by wine never sees a hang-up.
"""
import argparse, os, select, signal, subprocess, sys, threading, time, tty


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
                                start_new_session=True)
        try:
            rc = proc.wait(timeout=opt.timeout)
        except subprocess.TimeoutExpired:
            print("winetest: %s timed out after %d s" % (opt.exe, opt.timeout), flush=True)
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            rc = 124
    finally:
        for p in pairs:
            p.close()
    sys.exit(rc)


if __name__ == "__main__":
    main()
