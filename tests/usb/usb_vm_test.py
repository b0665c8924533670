#!/usr/bin/env python3
"""orv-update end to end on the real Linux USB stack: boots the VM of
vm_runner.py once, runs every scenario of scenarios.sh in it and checks one
result line per scenario. Fails naming the scenario, the step and what the
boards saw; prints each scenario's time, the VM stage's, and the timings
worth comparing (the kernel's uevent socket against libudev, two boards against one).

    usb_vm_test.py --build build/usb-vm [--dynamic build/linux/app/cli/orv-update]
                   [--only a,b] [--timeout 240]
"""

import argparse
import json
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import vm_runner  # noqa: E402

RESULT = re.compile(r"SCENARIO (\S+) (PASS|FAIL) ([0-9.]+) (.*)$")
# The whole stage is meant to stay within this on the developers' machines.
STAGE_BUDGET_S = 180


def scenario_names():
    """The first column of scenarios.sh's table, in order: the rows to expect."""
    text = (HERE / "scenarios.sh").read_text()
    table = re.search(r"^TABLE='\n(.*?)^'", text, re.S | re.M)
    if table is None:
        raise SystemExit("usb_vm_test: no TABLE in scenarios.sh")
    return [line.split("|")[0].strip() for line in table.group(1).splitlines() if line.strip()]


def virtual_clock_seconds(update):
    """The bundled update on the simulated board's virtual clock, as orv-update reports it."""
    try:
        run = subprocess.run([str(update), "--simulate", "--fast", "--json"], capture_output=True, text=True,
                             timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"not measured ({error})"
    for line in run.stdout.splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("event") == "simulation":
            return f"{event['board_seconds']} s"
    return f"not measured (exit {run.returncode}, no simulation event)"


def detail_number(detail, pattern):
    match = re.search(pattern, detail)
    return float(match.group(1)) if match else None


def print_timings(results):
    """The bundled update with the static orv-update (events from the kernel's
    uevent socket) and the dynamic one (libudev's), and --all on two boards
    against one board's update. Reported, never asserted: TCG's speed varies
    from machine to machine (tools/measure-vm.sh measures with repeats)."""
    rows = []
    for name, program in (("bundled-static", "static orv-update (uevent socket)"),
                          ("bundled-events", "dynamic orv-update (libudev)")):
        if name not in results or results[name][0] != "PASS":
            continue
        detail = results[name][2]
        rows.append((program, detail_number(detail, r"elapsed_seconds ([0-9.]+)"),
                     detail_number(detail, r"waits: bootloader ([0-9.]+) s"),
                     detail_number(detail, r"restart ([0-9.]+) s")))
    if rows:
        print("\nbundled update, --json:                  elapsed_seconds  bootloader wait  restart wait")
        for program, elapsed, bootloader, restart in rows:
            cells = [f"{value:.3f} s" if value is not None else "?" for value in (elapsed, bootloader, restart)]
            print(f"  {program:<38} {cells[0]:>15}  {cells[1]:>15}  {cells[2]:>12}")
        if len(rows) == 2 and all(value is not None for row in rows for value in row[1:]):
            more = [rows[1][i] - rows[0][i] for i in (1, 2, 3)]
            print(f"  libudev takes {more[0]:+.3f} s in all: {more[1]:+.3f} s waiting for the bootloader, "
                  f"{more[2]:+.3f} s waiting for the restart")
    one = results.get("bundled")
    two = results.get("two-all")
    if one and two and one[0] == two[0] == "PASS":
        single = detail_number(one[2], r"in ([0-9.]+) s")
        both = detail_number(two[2], r"in ([0-9.]+) s")
        overlap = detail_number(two[2], r"overlapped by ([0-9.]+) s")
        if single and both:
            print(f"--all on two boards: {both:.2f} s against {single:.2f} s for one board ({both / single:.2f}x); "
                  f"their bootloader sessions overlapped by {overlap if overlap is not None else '?'} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    vm_runner.add_vm_arguments(parser)
    args = parser.parse_args()

    expected = scenario_names()
    if args.only:
        wanted = args.only.split(",")
        unknown = [name for name in wanted if name not in expected]
        if unknown:
            print(f"usb_vm_test: no such scenario: {', '.join(unknown)}", file=sys.stderr)
            return 2
        expected = [name for name in expected if name in wanted]

    work = args.keep or pathlib.Path(tempfile.mkdtemp(prefix="orv-usb-vm-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        started = time.monotonic()
        try:
            version, kernel, initrd = vm_runner.build_initramfs(args.build.resolve(), work, args.dynamic)
        except (vm_runner.VmError, OSError, subprocess.CalledProcessError) as error:
            print(f"usb_vm_test: cannot build the VM: {error}", file=sys.stderr)
            return 1
        print(f"kernel {version}, initramfs {initrd.stat().st_size // 1024} KiB, "
              f"built in {time.monotonic() - started:.1f} s", flush=True)
        booted = time.monotonic()
        try:
            lines, code = vm_runner.boot(kernel, initrd, args.timeout, args.only, work / "console.log", echo=False,
                                         verbose=args.verbose)
        except vm_runner.VmError as error:
            print(f"usb_vm_test: cannot start the VM: {error}", file=sys.stderr)
            return 1
        stage = time.monotonic() - booted
    finally:
        if args.keep is None:
            shutil.rmtree(work, ignore_errors=True)

    results = {}
    context = {}
    for line in lines:
        match = RESULT.search(line)
        if match:
            name, verdict, seconds, detail = match.groups()
            results[name] = (verdict, float(seconds), detail)
            continue
        piece = re.match(r"^  (\S+)\| (.*)$", line)
        if piece:
            context.setdefault(piece.group(1), []).append(piece.group(2))
        elif "ORV-VM:" in line:
            print(line[line.index("ORV-VM:"):])

    width = max(len(name) for name in expected)
    print(f"\n{'scenario':<{width}}  result  seconds  detail")
    failures = []
    for name in expected:
        if name not in results:
            print(f"{name:<{width}}  ----       -    no result: the VM ended first")
            failures.append(f"{name}: no result line (the VM ended before it)")
            continue
        verdict, seconds, detail = results[name]
        print(f"{name:<{width}}  {verdict}  {seconds:7.2f}  {detail}")
        if verdict != "PASS":
            failures.append(f"{name}: {detail}")
    print(f"\nVM stage: {stage:.1f} s (qemu start to power-off; budget {STAGE_BUDGET_S} s)")

    bundled = results.get("bundled")
    if bundled:
        taken = re.search(r"in ([0-9.]+) s", bundled[2])
        update = args.build.resolve() / "app" / "cli" / "orv-update"
        print(f"bundled update: {taken.group(1) if taken else '?'} s of orv-update in the VM; "
              f"{virtual_clock_seconds(update)} on the simulated board's virtual clock")
    print_timings(results)

    problem = vm_runner.vm_failure(lines, code, args.timeout)
    if problem:
        failures.insert(0, problem)
    for name, extra in context.items():
        if name in results and results[name][0] == "PASS" and not args.verbose:
            continue
        print(f"\n--- {name}:")
        for text in extra:
            print(f"  {text}")
    if stage > STAGE_BUDGET_S:
        print(f"\nwarning: the VM stage took {stage:.1f} s, over its budget of {STAGE_BUDGET_S} s")

    passed = sum(1 for name in expected if results.get(name, ("",))[0] == "PASS")
    print(f"\n{passed} passed, {len(expected) - passed} failed")
    return 1 if vm_runner.print_failures(failures) else 0


if __name__ == "__main__":
    sys.exit(main())
