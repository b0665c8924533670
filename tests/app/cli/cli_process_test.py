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

    def test_ctrl_c_ends_json_with_the_result_and_several_boards_with_their_summary(self):
        # (arguments, the line to wait for, the last lines' events)
        cases = [
            (["--json"], '"stage":"waiting-for-bootloader"', ["result"]),
            (["--json", "--watch"], '"event":"tally"', ["summary", "result"]),
            (["--watch"], "Tally: 1 updated", None),
        ]
        for args, wait_for, last in cases:
            with self.subTest(args=args):
                process = subprocess.Popen(command("--simulate", *args), stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True)
                self.read_until(process, wait_for)
                process.send_signal(signal.SIGINT)
                out, err = process.communicate(timeout=TIMEOUT)
                self.assertEqual(process.returncode, 130, err)
                lines = out.splitlines()
                if last is None:
                    self.assertEqual(lines[-1], "Summary: 1 updated, 0 failed")
                    continue
                events = [json.loads(line) for line in lines]
                self.assertEqual([e["event"] for e in events[-len(last):]], last)
                result = events[-1]
                self.assertEqual((result["code"], result["name"]), (130, "Interrupted"))
                self.assertNotIn("location", result)
                self.assertGreater(result["elapsed_seconds"], 0)
                if "summary" in last:
                    self.assertEqual((events[-2]["done"], events[-2]["failed"]), (1, 0))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--runner")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--firmware-version", required=True, help="firmware/CMakeLists.txt's")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
