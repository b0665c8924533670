#!/usr/bin/env python3
"""Timings on the VM's real USB stack, printed and never asserted: the bundled
update with a minimal C host (minimal_host.c, the yardstick), the static
orv-update (events from the kernel's uevent socket) and the dynamic one
(libudev's), each on a fresh board, in turn for ROUNDS rounds, as ratios to
the C host; then the CPU time and wake-ups of an idle `orv-update --watch`
with no board over IDLE seconds. tools/measure-vm.sh builds and runs it.

    vm_measure.py --build build/usb-vm [--dynamic build/linux/app/cli/orv-update]
                  [--rounds 5] [--idle 60] [--keep DIR]
"""

import argparse
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import vm_runner  # noqa: E402

NAMES = {"c": "minimal C host", "static": "static orv-update (uevent socket)",
         "dynamic": "dynamic orv-update (libudev)"}
UPDATE = re.compile(r"MEASURE update (\S+) (\d+) (\S+) exit=(\S+) packets=(\S*) violations=(\S*) memory=(.*)$")
IDLE = re.compile(r"MEASURE idle (\S+) (\d+) ticks=(\d+) cpu_ns=(\d+) voluntary=(\d+) involuntary=(\d+)")
USER_HZ = 100  # the unit of utime and stime in /proc/PID/stat


def build_minimal_host(work):
    """minimal_host.c as a static program, like everything else in the VM."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        raise vm_runner.VmError("no C compiler (cc) to build the minimal host: tools/deps.sh native")
    program = work / "minimal-host"
    run = subprocess.run([compiler, "-static", "-O2", "-std=c11", "-D_DEFAULT_SOURCE", "-Wall", "-Wextra",
                          "-o", str(program), str(HERE / "minimal_host.c")], capture_output=True, text=True)
    if run.returncode != 0:
        raise vm_runner.VmError(f"cannot build the minimal host:\n{run.stderr}")
    return program


def print_updates(updates, programs, rounds):
    good = {program: [] for program in programs}
    for program, round_number, seconds, status, packets, violations, memory in updates:
        if status == "0" and violations == "0" and memory == "ok":
            good[program].append((float(seconds), packets))
        else:
            print(f"  left out: {NAMES[program]}, round {round_number}: exit {status}, violations {violations}, "
                  f"memory {memory}")
    print(f"\nbundled update, {rounds} rounds on fresh boards: median seconds (range), ratio of medians to the "
          "C host, packets the board took")
    base = statistics.median(s for s, _ in good["c"]) if good.get("c") else None
    for program in programs:
        runs = good[program]
        if not runs:
            print(f"  {NAMES[program]:<36} no good run")
            continue
        times = [s for s, _ in runs]
        median = statistics.median(times)
        ratio = f"{median / base:.2f}" if base else "?"
        packets = ",".join(sorted({p for _, p in runs}))
        print(f"  {NAMES[program]:<36} {median:6.2f} s ({min(times):.2f}-{max(times):.2f})  {ratio:>5}  "
              f"{packets}")


def print_idle(idles):
    if not idles:
        return
    print("\nidle orv-update --watch, no board: per minute")
    for program, seconds, ticks, cpu_ns, voluntary, involuntary in idles:
        per_minute = 60.0 / int(seconds)
        print(f"  {NAMES[program]:<36} CPU {int(cpu_ns) / 1e6 * per_minute:6.1f} ms "
              f"(utime+stime {int(ticks) * 1000 / USER_HZ * per_minute:.0f} ms), "
              f"wake-ups {int(voluntary) * per_minute:.0f} (and {int(involuntary) * per_minute:.0f} involuntary "
              f"switches), over {seconds} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, type=pathlib.Path, help="the usb-vm build directory")
    parser.add_argument("--dynamic", type=pathlib.Path,
                        help="the dynamically linked orv-update (default: build/linux's, beside --build)")
    parser.add_argument("--rounds", type=int, default=5, help="updates with each program")
    parser.add_argument("--idle", type=int, default=60, help="seconds of idle --watch per program")
    parser.add_argument("--keep", type=pathlib.Path, help="build the initramfs here and keep it")
    args = parser.parse_args()
    if args.rounds < 1 or args.idle < 1:
        parser.error("--rounds and --idle must be at least 1")

    work = args.keep or pathlib.Path(tempfile.mkdtemp(prefix="orv-usb-measure-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        host = build_minimal_host(work)
        build = args.build.resolve()
        dynamic = args.dynamic or vm_runner.default_dynamic(build)
        programs = ["c", "static"] + (["dynamic"] if pathlib.Path(dynamic).is_file() else [])
        if "dynamic" not in programs:
            print(f"vm_measure: no {dynamic}: measuring without the dynamic orv-update", file=sys.stderr)
        version, kernel, initrd = vm_runner.build_initramfs(build, work, args.dynamic,
                                                            extras=[(host, "bin/minimal-host")])
        timeout = 60 + args.rounds * len(programs) * 30 + (len(programs) - 1) * (args.idle + 15)
        print(f"kernel {version}; {args.rounds} rounds of {', '.join(programs)}; idle {args.idle} s; "
              f"the VM has up to {timeout} s", flush=True)
        lines, code = vm_runner.boot(kernel, initrd, timeout, "", work / "console.log", echo=False,
                                     measure=[args.rounds, args.idle] + programs)
    except (vm_runner.VmError, OSError) as error:
        print(f"vm_measure: {error}", file=sys.stderr)
        return 2
    finally:
        if args.keep is None:
            shutil.rmtree(work, ignore_errors=True)

    updates, idles = [], []
    for line in lines:
        if match := UPDATE.search(line):
            updates.append(match.groups())
        elif match := IDLE.search(line):
            idles.append(match.groups())
        elif re.match(r"^  \S+\| ", line):
            print(line)
    print_updates(updates, programs, args.rounds)
    print_idle(idles)
    problem = vm_runner.vm_failure(lines, code, timeout)
    if problem:
        print(f"vm_measure: {problem}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
