#!/usr/bin/env python3
"""Runs one Windows test program under wine with virtual null-modem pairs.

Each pair is two pseudo-terminals whose masters this script relays to each
other; their slaves are linked into the prefix's dosdevices as two COM ports,
so the program under test opens one end and plays the device on the other,
as with a com0com pair on Windows. The relay keeps both slaves open itself so
that a port closed and opened again by wine never sees a hang-up.

A program may also take one COM port of a pair away and bring it back, as a
USB serial adapter that is pulled out and plugged in again: it connects to
the control listener named in NUVEX_HARNESS_CONTROL (host:port), sends
"remove <n>" or "restore <n>", one line each, and reads "ok" or "error ..."
back once it is done. Removing closes both sides of the port's
pseudo-terminal and its link, so that a handle still open on it fails every
transfer from then on; what the other end sends meanwhile is lost. Restoring
makes a new pseudo-terminal under the same link and relays it again.
"""
import argparse, os, queue, re, select, signal, socket, subprocess, sys, threading, time, tty

# The closing line GoogleTest prints when every test of the program has run.
GTEST_END = re.compile(rb"^\[==========\] \d+ tests? from \d+ test (suites?|cases?) ran\.")


class NullModemPair:
    def __init__(self, dosdevices, port_a, port_b):
        self.dosdevices = dosdevices
        self.ports = [port_a, port_b]
        # Per end: [master, slave] of its pseudo-terminal, or None while the
        # port is removed. Once the relay runs, only its thread changes them.
        self.ends = [self._make_end(port) for port in self.ports]
        self.requests = queue.Queue()
        self.stop = False
        self.thread = threading.Thread(target=self._relay, daemon=True)
        self.thread.start()

    def _link(self, port):
        return os.path.join(self.dosdevices, "com%d" % port)

    def _make_end(self, port):
        master, slave = os.openpty()
        tty.setraw(slave)
        link = self._link(port)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.ttyname(slave), link)
        return [master, slave]

    def _drop_end(self, i):
        end = self.ends[i]
        self.ends[i] = None
        try:
            os.unlink(self._link(self.ports[i]))
        except OSError:
            pass
        for fd in end or []:
            try:
                os.close(fd)
            except OSError:
                pass

    def owns(self, port):
        return port in self.ports

    def change(self, op, port, timeout=5.0):
        """Removes or restores one port of this pair (op "remove" or
        "restore"). The relay thread does it between two of its rounds, so
        that it never reads or writes a closed descriptor. Returns an error
        text, or "" when done."""
        done = threading.Event()
        result = []
        self.requests.put((op, port, done, result))
        if not done.wait(timeout):
            return "the relay did not take the request"
        return result[0]

    def _serve_requests(self):
        while True:
            try:
                op, port, done, result = self.requests.get_nowait()
            except queue.Empty:
                return
            i = self.ports.index(port)
            try:
                if op == "remove":
                    if self.ends[i] is None:
                        result.append("com%d is removed already" % port)
                    else:
                        self._drop_end(i)
                        result.append("")
                elif op == "restore":
                    if self.ends[i] is not None:
                        result.append("com%d is there" % port)
                    else:
                        self.ends[i] = self._make_end(port)
                        result.append("")
                else:
                    result.append("unknown request %s" % op)
            except OSError as e:
                result.append(str(e))
            done.set()

    def _relay(self):
        while not self.stop:
            self._serve_requests()
            masters = [end[0] for end in self.ends if end]
            try:
                ready, _, _ = select.select(masters, [], [], 0.05)
            except OSError:
                return
            for fd in ready:
                i = 0 if self.ends[0] and self.ends[0][0] == fd else 1
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue
                peer = self.ends[1 - i]
                if peer is None:
                    continue   # the other port is removed: nobody receives this
                view = memoryview(data)
                while view and not self.stop:
                    try:
                        n = os.write(peer[0], view)
                        view = view[n:]
                    except BlockingIOError:
                        time.sleep(0.001)
                    except OSError:
                        break

    def close(self):
        self.stop = True
        self.thread.join(1)
        for i in range(2):
            self._drop_end(i)


class PortControl:
    """The listener through which the program under test removes and
    restores its COM ports."""

    def __init__(self, pairs):
        self.pairs = pairs
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn, conn.makefile("rwb", buffering=0) as f:
            for line in f:
                words = line.decode("ascii", "replace").split()
                answer = "error: expected remove <n> or restore <n>"
                if len(words) == 2 and words[0] in ("remove", "restore") and words[1].isdigit():
                    port = int(words[1])
                    owner = [p for p in self.pairs if p.owns(port)]
                    if not owner:
                        answer = "error: com%d is not one of this program's ports" % port
                    else:
                        error = owner[0].change(words[0], port)
                        answer = "error: " + error if error else "ok"
                f.write((answer + "\n").encode("ascii"))

    def close(self):
        try:
            self.listener.close()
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
    control = None
    try:
        for i in range(opt.pairs):
            a, b = opt.com_base + 2 * i, opt.com_base + 2 * i + 1
            pairs.append(NullModemPair(dosdevices, a, b))
            names.append("%d:%d" % (a, b))
        control = PortControl(pairs)
        env = dict(os.environ)
        env["NUVEX_COM_PAIRS"] = ",".join(names)
        env["NUVEX_HARNESS_CONTROL"] = control.address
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
        if control:
            control.close()
        for p in pairs:
            p.close()
    sys.exit(rc)


if __name__ == "__main__":
    main()
