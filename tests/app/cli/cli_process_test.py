#!/usr/bin/env python3
"""orv-update as a process: exit statuses, JSON lines, and what only a real
process shows: Ctrl-C, a FIFO, a full disk and a closed pipe on stdout.

    cli_process_test.py EXE --firmware-version VERSION [--runner PROGRAM] [--windows]

--runner runs the executable through another program (Wine's launcher);
--windows leaves out what a Windows console has no counterpart for."""
import argparse
import json
import os
import re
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


@unittest.skipIf(sys.platform == "win32", "POSIX streams and signals")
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
        process = subprocess.Popen(command("--simulate", "--fast", "--json"), stdout=subprocess.PIPE,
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


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--runner")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--firmware-version", required=True, help="firmware/CMakeLists.txt's")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
