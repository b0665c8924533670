#!/usr/bin/env python3
"""orv-update as a process: exit statuses, JSON lines, and what only a real
process shows: Ctrl-C, a FIFO, a full disk and a closed pipe on stdout, and
stdout and stderr on pseudo-terminals.

    cli_process_test.py EXE --firmware-version VERSION [--runner PROGRAM] [--windows]

--runner runs the executable through another program (Wine's launcher);
--windows leaves out what a Windows console has no counterpart for."""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

ARGS = None
TIMEOUT = 60
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "README.md")


def command(*args):
    prefix = [ARGS.runner] if ARGS.runner else []
    return prefix + [ARGS.exe, *args]


def run(*args, **kwargs):
    return subprocess.run(command(*args), capture_output=True, text=True, timeout=TIMEOUT, **kwargs)


class ExitStatuses(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def file(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", newline="") as f:
            f.write(text)
        return path

    def test_success_and_json_lines(self):
        plain = run("--simulate", "--fast")
        self.assertEqual(plain.returncode, 0, plain.stderr)
        self.assertTrue(plain.stdout.endswith("Success: firmware updated.\n"))

        machine = run("--simulate", "--fast", "--json")
        self.assertEqual(machine.returncode, 0, machine.stderr)
        events = [json.loads(line) for line in machine.stdout.splitlines()]
        self.assertTrue(all(e["schema"] == 1 for e in events))
        self.assertEqual(events[0]["event"], "firmware")
        self.assertEqual(events[0]["bundled"], True)
        self.assertEqual(events[-1]["event"], "result")
        self.assertEqual(events[-1]["code"], 0)

    def test_doctor_checks_this_system(self):
        # Whatever this machine has attached and installed: every line a
        # check, a failure with its fix, and the status that says which.
        result = run("--doctor", "--json")
        events = [json.loads(line) for line in result.stdout.splitlines()]
        checks, end = events[:-1], events[-1]
        self.assertTrue(all(e["event"] == "check" and (e["fix"] is None) == e["ok"] for e in checks), result.stdout)
        self.assertEqual(end["event"], "result")
        self.assertEqual(result.returncode, 0 if all(e["ok"] for e in checks) else 78)
        self.assertEqual(end["code"], result.returncode)
        names = [e["check"] for e in checks]
        self.assertIn("board", names)
        # The udev rule is a Linux matter only.
        self.assertEqual("udev-rule" in names, not ARGS.windows)

    def test_failure_statuses(self):
        bad = self.file("bad.hex", ":0100000000FE\r\n")
        cases = [
            (["--bogus"], 64, "orv-update: "),
            (["--fast"], 64, "--simulate"),
            (["--simulate", "--fast", os.path.join(self.dir.name, "missing.hex")], 66, "no such file"),
            (["--simulate", "--fast", self.dir.name], 66, "is a directory"),
            (["--simulate", "--fast", bad], 8, bad + ":1: checksum mismatch"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(text, result.stderr)

    def test_readme_has_the_exit_status_table_of_the_help(self):
        help_text = run("--help").stdout
        from_help = re.findall(r"^ +(\d+)  (.+)$", help_text.split("Exit status:")[1].split("\n\n")[0],
                               re.MULTILINE)
        with open(README) as f:
            readme = f.read().split("<!-- exit-status-table")[1].split("\n\n")[0]
        from_readme = re.findall(r"^\| (\d+) \| (.+) \|$", readme, re.MULTILINE)
        self.assertGreater(len(from_help), 10)
        self.assertEqual(from_readme, from_help)

    def test_version(self):
        result = run("--version")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.splitlines(),
                         ["orv-update 1.0.0", f"bundled firmware {ARGS.firmware_version}"])


def minisign(*args):
    return subprocess.run(["minisign", *args], capture_output=True, text=True, timeout=TIMEOUT,
                          stdin=subprocess.DEVNULL).returncode


class TrustedFirmware(unittest.TestCase):
    """The hash and the signature refusals as exit statuses, before any board;
    under Wine the signatures are checked by the Windows build's own library."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.fw = os.path.join(self.dir.name, "fw.hex")
        with open(self.fw, "w", newline="") as f:
            f.write(":0410000001020304E2\r\n:00000001FF\r\n")
        with open(self.fw, "rb") as f:
            self.hash = hashlib.sha256(f.read()).hexdigest()

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_expected_hash(self):
        other = ("0" if self.hash[0] != "0" else "1") + self.hash[1:]
        cases = [
            ([self.hash.upper()], 0, ""),
            ([other], 10, f"its SHA-256 is {self.hash}, not the expected {other}"),
            ([self.hash[:-1]], 64, "--expect-sha256: the value has 63 hex digits, not 64"),
            ([""], 64, "--expect-sha256: the value is empty"),
        ]
        for value, status, text in cases:
            with self.subTest(value=value):
                result = run("--simulate", "--fast", "--json", "--expect-sha256", *value, self.fw)
                self.assertEqual(result.returncode, status, result.stderr + result.stdout)
                self.assertIn(text, result.stderr)
                last = json.loads(result.stdout.splitlines()[-1])
                self.assertEqual(last["code"], status)
                if status != 64:
                    self.assertEqual(last["sha256"], self.hash)

    @unittest.skipIf(shutil.which("minisign") is None, "minisign is not installed (tools/deps.sh native)")
    def test_signatures(self):
        for name in ("a", "b"):
            self.assertEqual(minisign("-G", "-W", "-p", self.path(name + ".pub"), "-s", self.path(name + ".key")), 0)
        self.assertEqual(minisign("-S", "-s", self.path("a.key"), "-m", self.fw, "-t", "release 7"), 0)
        unsigned = self.path("unsigned.hex")
        shutil.copyfile(self.fw, unsigned)
        cases = [
            (["--trusted-key", self.path("a.pub"), self.fw], 0, ""),
            (["--trusted-key", self.path("b.pub"), self.fw], 11, "which is not a trusted key"),
            (["--trusted-key", self.path("a.pub"), unsigned], 11, "not signed"),
            (["--trusted-key", self.path("a.pub")], 0, ""),  # the bundled firmware
            (["--trusted-key", self.path("missing.pub"), self.fw], 64, "--trusted-key: "),
            ([unsigned], 0, ""),  # no key: nothing changes
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                result = run("--simulate", "--fast", *args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(text, result.stderr)
        signed = run("--simulate", "--fast", "--trusted-key", self.path("a.pub"), self.fw)
        self.assertRegex(signed.stdout, r"\nSigned by key [0-9A-F]+ \(.*a\.pub\), trusted comment: release 7\n")


@unittest.skipIf(sys.platform == "win32", "POSIX streams and signals")
class SharedReport(unittest.TestCase):
    """Several orv-update processes appending to one --report at once."""

    FIELDS = ["start", "end", "duration_seconds", "tool_version", "host", "operator", "location", "serial",
              "operation", "firmware", "firmware_sha256", "bytes_written", "readback_crc32", "result_code",
              "result"]
    PROCESSES = 6
    BOARDS = 8

    def run_together(self, report, *extra):
        processes = [subprocess.Popen(command("--simulate", "--fast", "--boards", str(self.BOARDS), "--all", "-q",
                                              "--report", report, "--operator", "station %d" % n, *extra),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                     for n in range(self.PROCESSES)]
        for process in processes:
            _, err = process.communicate(timeout=TIMEOUT)
            self.assertEqual(process.returncode, 0, err)

    def expect_every_board(self, records):
        self.assertEqual(len(records), self.PROCESSES * self.BOARDS)
        seen = sorted((r["operator"], r["location"]) for r in records)
        self.assertEqual(seen, sorted(("station %d" % n, "sim-%d" % b) for n in range(self.PROCESSES)
                                      for b in range(1, self.BOARDS + 1)))
        for r in records:
            self.assertEqual(r["result"], "Success: firmware updated.")
            self.assertEqual(len(r["firmware_sha256"]), 64)
            self.assertRegex(r["start"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_json_lines_from_several_processes(self):
        with tempfile.TemporaryDirectory() as folder:
            report = os.path.join(folder, "station.jsonl")
            self.run_together(report)
            with open(report, newline="") as f:
                lines = f.read().split("\n")
            self.assertEqual(lines[-1], "")
            records = [json.loads(line) for line in lines[:-1]]  # a torn or mixed line fails here
            self.assertTrue(all(list(r) == self.FIELDS for r in records))
            self.expect_every_board(records)

    def test_csv_from_several_processes(self):
        import csv
        with tempfile.TemporaryDirectory() as folder:
            report = os.path.join(folder, "station.csv")
            self.run_together(report, "--report-format", "csv")
            with open(report, newline="") as f:
                text = f.read()
            self.assertEqual(text.count("start,end,"), 1)
            rows = list(csv.reader(text.splitlines()))
            self.assertEqual(rows[0], self.FIELDS)
            self.assertTrue(all(len(row) == len(self.FIELDS) for row in rows[1:]))
            records = [dict(zip(rows[0], row)) for row in rows[1:]]
            self.expect_every_board(records)


class PosixProcess(unittest.TestCase):
    def setUp(self):
        if ARGS.windows:
            self.skipTest("no POSIX counterpart in a Windows console")

    def test_fifo_is_refused_at_once(self):
        with tempfile.TemporaryDirectory() as folder:
            fifo = os.path.join(folder, "fw.hex")
            os.mkfifo(fifo)
            result = run("--simulate", "--fast", fifo)  # a hang would hit the time-out
            self.assertEqual(result.returncode, 66)
            self.assertIn("not a regular file (a FIFO)", result.stderr)

    def test_full_disk_on_stdout(self):
        with open("/dev/full", "w") as full:
            result = subprocess.run(command("--simulate", "--fast"), stdout=full, stderr=subprocess.PIPE,
                                    text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 74)
        self.assertIn("No space left on device", result.stderr)

    def test_closed_pipe_lets_the_update_finish(self):
        # On real time, so that lines still follow once the reader has gone:
        # on virtual time they may all fit into the pipe before it closes.
        process = subprocess.Popen(command("--simulate", "--json"), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        process.stdout.readline()  # `| head -1`
        process.stdout.close()
        _, err = process.communicate(timeout=TIMEOUT)
        self.assertEqual(process.returncode, 74, err)
        self.assertIn("Broken pipe", err)

    def start_real_time_update(self):
        # Plain lines, flushed one by one; the simulated board on real time.
        return subprocess.Popen(command("--simulate"), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def read_until(self, process, text):
        for line in process.stdout:
            if text in line:
                return
        self.fail("no line with " + repr(text))

    # SIGTERM (a service manager) and SIGHUP (a closed SSH session) are
    # treated as Ctrl-C is.
    STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def test_ctrl_c_before_the_erase_ends_at_once(self):
        for stop in self.STOPS:
            with self.subTest(signal=stop.name):
                process = self.start_real_time_update()
                self.read_until(process, "Waiting for bootloader device...")
                process.send_signal(stop)
                out, err = process.communicate(timeout=TIMEOUT)
                self.assertEqual(process.returncode, 130)
                # Stopped before the erase, which the simulated board reaches within a
                # second of that line: an update that went on would show it.
                self.assertNotIn("Erasing flash...", out)
                self.assertIn("orv-update: interrupted", err)
                self.assertIn("the board is left in bootloader mode, its firmware untouched; run orv-update "
                              "again", err)

    def test_ctrl_c_during_the_flash_warns_and_a_second_one_stops(self):
        for stop in self.STOPS:
            with self.subTest(signal=stop.name):
                process = self.start_real_time_update()
                self.read_until(process, "Erasing flash...")
                process.send_signal(stop)
                self.read_until(process, "Writing firmware...")  # the update goes on
                self.assertIsNone(process.poll())
                process.send_signal(stop)
                _, err = process.communicate(timeout=TIMEOUT)
                self.assertEqual(process.returncode, 130)
                self.assertIn("running orv-update again finishes the job", err)
                self.assertIn("orv-update: interrupted", err)

    def test_ctrl_c_after_the_reset_is_the_success_it_is(self):
        for stop in self.STOPS:
            with self.subTest(signal=stop.name):
                process = self.start_real_time_update()
                self.read_until(process, "Waiting for the device to restart...")
                process.send_signal(stop)
                _, err = process.communicate(timeout=TIMEOUT)
                self.assertEqual(process.returncode, 0, err)
                self.assertEqual(err, "orv-update: stopped while the board restarts; its firmware is written "
                                      "and verified\n")

    def test_ctrl_c_under_all_names_the_boards(self):
        process = subprocess.Popen(command("--simulate", "--boards", "2", "--all"), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        erasing = set()
        for line in process.stdout:
            if "Erasing flash..." in line:
                erasing.add(line.split("]")[0])
            if erasing == {"[sim-1", "[sim-2"}:
                break
        self.assertEqual(erasing, {"[sim-1", "[sim-2"})
        process.send_signal(signal.SIGINT)
        self.read_until(process, "Writing firmware...")  # the updates go on
        self.assertIsNone(process.poll())
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=TIMEOUT)
        self.assertEqual(process.returncode, 130)
        self.assertIn("stopping now leaves the boards sim-1, sim-2 in bootloader mode without their firmware",
                      err)
        self.assertIn("The updates go on", err)
        self.assertIn("orv-update: left in bootloader mode without firmware (running orv-update again "
                      "finishes the job): sim-1, sim-2\n", err)

    # A terminal echoes "^C" where the cursor is, here after the progress bar:
    # the text goes below it.
    def test_ctrl_c_text_starts_below_the_echoed_ctrl_c(self):
        import pty
        import termios
        import fcntl
        master, slave = pty.openpty()

        def own_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        process = subprocess.Popen(command("--simulate"), stdin=slave, stdout=slave, stderr=slave,
                                   preexec_fn=own_terminal, close_fds=True)
        os.close(slave)
        seen = b""
        try:
            while b"Waiting for bootloader device" not in seen:
                chunk = os.read(master, 4096)
                self.assertTrue(chunk, "the terminal closed early")
                seen += chunk
            os.write(master, b"\x03")
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the last end of the terminal is closed
                    break
                if not chunk:
                    break
                seen += chunk
        finally:
            os.close(master)
            process.wait(timeout=TIMEOUT)
        self.assertEqual(process.returncode, 130)
        self.assertIn(b"^C\r\norv-update: interrupted\r\n", seen)

    def test_ctrl_c_ends_json_with_the_result_and_several_boards_with_their_summary(self):
        # (arguments, the line to wait for, the last lines' events, the status)
        cases = [
            (["--json"], '"stage":"waiting-for-bootloader"', ["result"], 130),
            (["--json"], '"stage":"waiting-for-restart"', ["result"], 0),
            (["--json", "--watch"], '"event":"tally"', ["summary", "result"], 130),
            (["--watch"], "Tally: 1 updated", None, 130),
        ]
        for args, wait_for, last, status in cases:
            with self.subTest(args=args):
                process = subprocess.Popen(command("--simulate", *args), stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True)
                self.read_until(process, wait_for)
                process.send_signal(signal.SIGINT)
                out, err = process.communicate(timeout=TIMEOUT)
                self.assertEqual(process.returncode, status, err)
                lines = out.splitlines()
                if last is None:
                    self.assertEqual(lines[-1], "Summary: 1 updated, 0 failed")
                    continue
                events = [json.loads(line) for line in lines]
                self.assertEqual([e["event"] for e in events[-len(last):]], last)
                result = events[-1]
                self.assertEqual((result["code"], result["name"]),
                                 (130, "Interrupted") if status else (0, "Ok"))
                self.assertNotIn("location", result)
                self.assertGreater(result["elapsed_seconds"], 0)
                if status == 0:
                    self.assertEqual(result["text"], "orv-update: stopped while the board restarts; its firmware is "
                                                     "written and verified")
                if "summary" in last:
                    self.assertEqual((events[-2]["done"], events[-2]["failed"]), (1, 0))


@unittest.skipIf(sys.platform == "win32", "a pseudo-terminal")
class ConsoleOfItsOwn(unittest.TestCase):
    """Under Wine a program started on a pseudo-terminal has a console of its
    own, as orv-update.exe opened from Explorer has: nothing else is attached
    to it."""

    def setUp(self):
        if not ARGS.windows:
            self.skipTest("a Linux terminal is never a console of one program")

    def start(self, *args):
        import pty
        import tty
        self.terminal, far_end = pty.openpty()
        tty.setraw(far_end)  # Enter reaches Wine's console as the carriage return it waits for
        self.process = subprocess.Popen(command(*args), stdin=far_end, stdout=far_end, stderr=far_end,
                                        close_fds=True)
        os.close(far_end)
        self.seen = ""

    def tearDown(self):
        if getattr(self, "process", None) and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=TIMEOUT)
        if getattr(self, "terminal", None) is not None:
            os.close(self.terminal)

    def wait_for(self, text):
        import select
        import time
        deadline = time.monotonic() + TIMEOUT
        while text not in self.seen:
            if time.monotonic() > deadline:
                self.fail(f"Wine's console showed no {text!r} within {TIMEOUT} s; it showed: {self.seen!r}")
            ready, _, _ = select.select([self.terminal], [], [], 1)
            if not ready:
                continue
            try:
                chunk = os.read(self.terminal, 4096)
            except OSError:  # the program ended and its terminal closed
                chunk = b""
            if not chunk:
                self.fail(f"the program ended before {text!r}; it showed: {self.seen!r}")
            # Wine's console draws with cursor control around every character,
            # and a space as a step to the right.
            shown = re.sub(r"\x1b\[(\d*)C", lambda step: " " * int(step.group(1) or 1),
                           chunk.decode(errors="replace"))
            self.seen += re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\r", "", shown)

    def test_asks_before_the_update_and_waits_before_closing(self):
        # --quiet: no progress bar, which Wine's console draws slowly.
        self.start("--simulate", "--fast", "--quiet")
        self.wait_for("Press Enter to start, or close this window to cancel.")
        self.assertIn("orv-update will write the bundled firmware", self.seen)
        self.assertNotIn("Starting firmware update", self.seen)
        os.write(self.terminal, b"\r")
        self.wait_for("Press Enter to close this window.")
        self.assertIn("Success: firmware updated.", self.seen)
        self.assertIsNone(self.process.poll())  # still there, for the result to be read
        os.write(self.terminal, b"\r")
        self.assertEqual(self.process.wait(timeout=TIMEOUT), 0)

    def test_yes_neither_asks_nor_waits(self):
        self.start("--simulate", "--fast", "--quiet", "--yes")
        self.wait_for("Success: firmware updated.")  # read on: a full terminal would stop the program
        self.assertEqual(self.process.wait(timeout=TIMEOUT), 0)
        self.assertNotIn("Press Enter", self.seen)



def hex_record(kind, address, data):
    body = bytes([len(data), address >> 8, address & 0xFF, kind]) + bytes(data)
    return ":" + body.hex().upper() + "%02X\r\n" % (-sum(body) & 0xFF)


# 64 bytes of program memory and 16 of EEPROM, which the update leaves out
# with a warning on stderr.
FIRMWARE_WITH_EEPROM = (hex_record(0, 0x1000, range(32)) + hex_record(0, 0x1020, range(32, 64))
                        + hex_record(4, 0, [0x00, 0xF0]) + hex_record(0, 0, range(16)) + hex_record(1, 0, []))


@unittest.skipIf(sys.platform == "win32", "POSIX pseudo-terminals")
class Terminals(unittest.TestCase):
    """stdout and stderr each on a pseudo-terminal or a file: what each gets."""

    def setUp(self):
        if ARGS.windows:
            self.skipTest("no pseudo-terminal in a Windows console")
        self.dir = tempfile.TemporaryDirectory()
        self.firmware = os.path.join(self.dir.name, "eeprom.hex")
        with open(self.firmware, "w", newline="") as f:
            f.write(FIRMWARE_WITH_EEPROM)

    def tearDown(self):
        self.dir.cleanup()

    def run_on(self, out_tty, err_tty, env_changes):
        import fcntl
        import pty
        import struct
        import termios
        import threading

        env = dict(os.environ)
        env.pop("NO_COLOR", None)
        env.update(env_changes)
        streams, readers, texts = [], [], {}
        for name, tty in (("out", out_tty), ("err", err_tty)):
            if tty:
                master, slave = pty.openpty()
                fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
                chunks = texts.setdefault(name, [])

                def read(fd=master, chunks=chunks):
                    while True:
                        try:
                            data = os.read(fd, 65536)
                        except OSError:  # EIO once the last writer has gone
                            break
                        if not data:
                            break
                        chunks.append(data)
                    os.close(fd)

                reader = threading.Thread(target=read)
                reader.start()
                readers.append(reader)
                streams.append(slave)
            else:
                file = tempfile.TemporaryFile(dir=self.dir.name)
                texts[name] = file
                streams.append(file)
        process = subprocess.Popen(command("--simulate", "--fast", self.firmware), stdin=subprocess.DEVNULL,
                                   stdout=streams[0], stderr=streams[1], env=env)
        for stream in streams:
            if isinstance(stream, int):
                os.close(stream)
        status = process.wait(timeout=TIMEOUT)
        for reader in readers:
            reader.join(TIMEOUT)
            self.assertFalse(reader.is_alive(), "a pseudo-terminal's reader did not see its end")
        result = {}
        for name, text in texts.items():
            if isinstance(text, list):
                # The terminal's line discipline turns every LF into CR LF.
                result[name] = b"".join(text).decode().replace("\r\n", "\n")
            else:
                text.seek(0)
                result[name] = text.read().decode()
                text.close()
        self.assertEqual(status, 0, result["err"])
        return result["out"], result["err"]

    def test_each_stream_gets_its_own_codes(self):
        bar_codes = "\x1b[K"
        green, yellow = "\x1b[32m", "\x1b[33m"
        warning = "orv-update: warning: 16 bytes of the firmware lie outside"
        cases = [
            # (TERM, NO_COLOR, stdout on a terminal, stderr on a terminal,
            #  stdout's bar, stdout's colour, stderr's colour)
            ("xterm", None, True, False, True, True, False),
            ("xterm", None, False, True, False, False, True),
            ("xterm", None, True, True, True, True, True),
            ("xterm", "1", True, True, True, False, False),
            ("dumb", None, True, True, False, False, False),
        ]
        for term, no_colour, out_tty, err_tty, bar, out_colour, err_colour in cases:
            with self.subTest(term=term, no_colour=no_colour, out_tty=out_tty, err_tty=err_tty):
                env = {"TERM": term}
                if no_colour is not None:
                    env["NO_COLOR"] = no_colour
                out, err = self.run_on(out_tty, err_tty, env)
                self.assertEqual(bar_codes in out, bar, out[-300:])
                self.assertEqual(green in out, out_colour, out[-300:])
                self.assertEqual(yellow in err, err_colour, err)
                self.assertIn(warning.replace("warning:", "warning:\x1b[0m") if err_colour else warning, err)
                if not bar:
                    # Plain lines: not one code and no carriage return.
                    self.assertNotIn("\x1b", out)
                    self.assertNotIn("\r", out)
                    self.assertIn("[100%] Firmware update complete.\n", out)
                if not err_colour:
                    self.assertNotIn("\x1b", err)

    def test_a_resize_redraws_the_bar_at_the_new_width(self):
        import fcntl
        import pty
        import struct
        import termios

        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
        env = dict(os.environ, TERM="xterm")
        # The simulated board on real time, so that the resize comes mid-update.
        process = subprocess.Popen(command("--simulate"), stdin=subprocess.DEVNULL, stdout=slave,
                                   stderr=subprocess.PIPE, env=env)
        os.close(slave)
        before, after = b"", b""
        try:
            while b"Writing firmware..." not in before:
                data = os.read(master, 65536)
                self.assertTrue(data, "the update ended before its write")
                before += data
            fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 40, 0, 0))
            while True:
                try:
                    data = os.read(master, 65536)
                except OSError:  # EIO once the update has ended
                    break
                if not data:
                    break
                after += data
        finally:
            os.close(master)
            _, err = process.communicate(timeout=TIMEOUT)
        self.assertEqual(process.returncode, 0, err)
        text = after.decode().replace("\r\n", "\n")
        # The wide bar re-wrapped onto more rows is erased whole, and the last
        # bar fits the narrow terminal.
        self.assertTrue(re.search("\r\x1b\\[[1-9]\\d*A\x1b\\[J", text), "no erase of the re-wrapped rows")
        last_bar = text.split("\n[simulated board")[0].split("\r")[-1]
        visible = re.sub("\x1b\\[[0-9;]*[A-Za-z]", "", last_bar)
        self.assertTrue(visible.startswith("Firmware update complete."), repr(last_bar))
        self.assertLess(len(visible), 40, repr(last_bar))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--runner")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--firmware-version", required=True, help="firmware/CMakeLists.txt's")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
