#!/usr/bin/env python3
"""Plays the board on the far end of a COM port for the Windows serial tests.

Makes a pseudo-terminal, links $WINEPREFIX/dosdevices/comN to its slave so
Wine opens it as COMN, starts the test executable under Wine and answers the
test's commands on a loopback TCP connection (one line each way):

  RESET                  drop what either side has not read yet         -> OK
  SEND <hex>             write the bytes; reply once they are queued
                         at the port                                    -> OK
  PIECES <ms> <hex>...   reply first, then write the pieces <ms> apart  -> OK
  RECV [<n>]             everything the test has written so far, once
                         at least <n> bytes have come                   -> DATA <hex>
  WAITCLOSED <ms>        whether the test holds the port, waiting up to
                         <ms> for it to let go                          -> OPEN | CLOSED
  SCRAMBLE               set 115200, 2 stop bits, all flow control      -> OK
  TERMIOS                the line settings the test left                -> TERMIOS ...

"-" stands for no bytes. The exit status is the test executable's.
"""
import argparse
import fcntl
import os
import pty
import select
import signal
import socket
import struct
import subprocess
import sys
import termios
import time
import tty

# Bounds on bytes that are on their way; they end the wait when they come, so
# only a hang comes near these.
DELIVER_LIMIT_S = 30.0
RECV_LIMIT_S = 30.0
QUIET_S = 0.03       # RECV: after the bytes asked for, no byte for this long means the test wrote all


def from_hex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def to_hex(data):
    return data.hex() if data else "-"


class Line:
    def __init__(self):
        self.master, slave = pty.openpty()
        self.slave_path = os.ttyname(slave)
        tty.setraw(slave)
        # Closed here so that the master sees a hang-up whenever the test
        # does not hold the port.
        os.close(slave)
        # Wine's server is a session leader without a terminal, so the first
        # tty it opens would become its controlling terminal, and our exit
        # would then send it SIGHUP (Debian's wineserver answers that by
        # dumping all its objects into the test log). A helper session claims the tty first and
        # lives as long as we do; the claim lasts while its leader lives.
        parent = os.getpid()
        claimed_r, claimed_w = os.pipe()
        self.helper = os.fork()
        if self.helper == 0:
            try:
                os.setsid()
                os.close(os.open(self.slave_path, os.O_RDWR))
                os.write(claimed_w, b"1")
                while os.getppid() == parent:
                    time.sleep(0.2)
            finally:
                os._exit(0)
        os.close(claimed_w)
        os.read(claimed_r, 1)
        os.close(claimed_r)

    def close(self):
        os.kill(self.helper, signal.SIGKILL)
        os.waitpid(self.helper, 0)
        os.close(self.master)

    def write(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.master, view):]

    @staticmethod
    def queued(fd):
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]

    def deliver(self, data):
        # Returns once the bytes sit in the port's receive queue, so that what
        # the test does next (a purge, say) finds them there. Nothing reads
        # the queue meanwhile: the test waits for our reply.
        def write_and_wait(fd):
            expected = self.queued(fd) + len(data)
            self.write(data)
            end = time.monotonic() + DELIVER_LIMIT_S
            while self.queued(fd) < expected and time.monotonic() < end:
                time.sleep(0.001)
            return self.queued(fd) >= expected
        return self.with_slave(write_and_wait)

    def reset(self):
        self.read_available(0)
        self.with_slave(lambda fd: termios.tcflush(fd, termios.TCIFLUSH))

    def read_available(self, quiet_s, at_least=0):
        data = b""
        end = time.monotonic() + RECV_LIMIT_S
        while time.monotonic() < end:
            wait_s = quiet_s if len(data) >= at_least else max(0.0, end - time.monotonic())
            ready, _, _ = select.select([self.master], [], [], wait_s)
            if not ready:
                break
            try:
                chunk = os.read(self.master, 4096)
            except OSError:     # EIO: nobody holds the slave and nothing is left
                break
            if not chunk:
                break
            data += chunk
        return data

    def held(self, wait_s):
        end = time.monotonic() + wait_s
        poller = select.poll()
        poller.register(self.master, select.POLLHUP)
        while True:
            hung_up = any(ev & select.POLLHUP for _, ev in poller.poll(0))
            if hung_up or time.monotonic() >= end:
                return not hung_up
            time.sleep(0.002)

    def with_slave(self, action):
        fd = os.open(self.slave_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            return action(fd)
        finally:
            os.close(fd)

    def scramble(self, fd):
        iflag, oflag, cflag, lflag, _, _, cc = termios.tcgetattr(fd)
        iflag |= termios.IXON | termios.IXOFF
        cflag |= termios.CSTOPB | termios.CRTSCTS
        termios.tcsetattr(fd, termios.TCSANOW,
                          [iflag, oflag, cflag, lflag, termios.B115200, termios.B115200, cc])

    def describe(self, fd):
        # A pseudo-terminal always keeps 8 data bits and no parity, so those
        # two settings cannot be seen here.
        iflag, _, cflag, _, _, ospeed, _ = termios.tcgetattr(fd)
        speeds = {getattr(termios, n): n[1:] for n in dir(termios) if n[0] == "B" and n[1:].isdigit()}
        flag = lambda word, bit: int(bool(word & bit))
        return ("TERMIOS speed=%s cstopb=%d crtscts=%d ixon=%d ixoff=%d" % (
            speeds.get(ospeed, "?"), flag(cflag, termios.CSTOPB), flag(cflag, termios.CRTSCTS),
            flag(iflag, termios.IXON), flag(iflag, termios.IXOFF)))

    def handle(self, words, reply):
        cmd, args = words[0], words[1:]
        if cmd == "SEND":
            if self.deliver(from_hex(args[0])):
                reply("OK")
            else:
                reply("ERROR the bytes did not reach the port's queue within %g s" % DELIVER_LIMIT_S)
        elif cmd == "RESET":
            self.reset()
            reply("OK")
        elif cmd == "PIECES":
            reply("OK")
            for i, piece in enumerate(args[1:]):
                if i:
                    time.sleep(int(args[0]) / 1000)
                self.write(from_hex(piece))
        elif cmd == "RECV":
            reply("DATA " + to_hex(self.read_available(QUIET_S, int(args[0]) if args else 0)))
        elif cmd == "WAITCLOSED":
            reply("OPEN" if self.held(int(args[0]) / 1000) else "CLOSED")
        elif cmd == "SCRAMBLE":
            self.with_slave(self.scramble)
            reply("OK")
        elif cmd == "TERMIOS":
            reply(self.with_slave(self.describe))
        else:
            reply("ERROR unknown command " + cmd)


def serve(line, listener, proc, deadline):
    conn, pending = None, b""
    while proc.poll() is None:
        if time.monotonic() > deadline:
            print("serial_peer.py: test still running at its time limit; killed", file=sys.stderr)
            proc.kill()
            break
        ready, _, _ = select.select([conn or listener], [], [], 0.05)
        if not ready:
            continue
        if conn is None:
            conn, _ = listener.accept()
            continue
        chunk = conn.recv(4096)
        if not chunk:
            conn.close()
            conn = None
            continue
        pending += chunk
        while b"\n" in pending:
            text, pending = pending.split(b"\n", 1)
            reply = lambda answer: conn.sendall(answer.encode() + b"\n")
            try:
                line.handle(text.decode().split(), reply)
            except (OSError, ValueError, IndexError) as error:
                reply("ERROR %s" % error)
    if conn:
        conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wine-run", required=True, help="cmake/wine-run")
    parser.add_argument("--com", type=int, required=True, help="COM port number to map")
    parser.add_argument("--timeout", type=float, default=120, help="seconds before the test is killed")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="test executable and its arguments")
    args = parser.parse_args()
    command = [a for a in args.command if a != "--"] if args.command[:1] == ["--"] else args.command

    env = dict(os.environ)
    build_dir = env.get("ORV_WINE_BUILD_DIR")
    if "WINEPREFIX" not in env:
        if not build_dir:
            sys.exit("serial_peer.py: set ORV_WINE_BUILD_DIR or WINEPREFIX")
        env["WINEPREFIX"] = os.path.join(build_dir, "wineprefix")
    prefix = env["WINEPREFIX"]
    if not os.path.isdir(os.path.join(prefix, "dosdevices")):
        subprocess.run([args.wine_run, "--init"], env=env, check=True)

    # CTest ends a test that runs too long with SIGTERM: clean up then too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    line = Line()
    link = os.path.join(prefix, "dosdevices", "com%d" % args.com)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    proc = None
    try:
        temporary = "%s.%d" % (link, os.getpid())
        os.symlink(line.slave_path, temporary)
        os.replace(temporary, link)

        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        env["ORV_SERIAL_PEER"] = "127.0.0.1:%d" % listener.getsockname()[1]
        env["ORV_SERIAL_COM"] = "COM%d" % args.com

        proc = subprocess.Popen([args.wine_run] + command, env=env)
        serve(line, listener, proc, time.monotonic() + args.timeout)
        return proc.wait()
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        listener.close()
        try:
            if os.readlink(link) == line.slave_path:
                os.unlink(link)
        except OSError:
            pass
        line.close()


if __name__ == "__main__":
    sys.exit(main())
