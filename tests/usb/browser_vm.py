#!/usr/bin/env python3
"""Headless Chromium inside the USB gadget VM: the VM mounts this machine's
root read-only over 9p under a tmpfs overlay (browser_init.sh), so Chromium
and its libraries are the host's own; udevd runs there and a policy grants the
page the board's serial port and bootloader.

With --page, the updater page (the wasm build's page folder) updates the
simulated board with a single click, driven by playwright-core
(browser_update.sh, browser_update.mjs): the bundled update by the static
orv-update first, then the same through the page, then a board that drops off
the bus mid-write under the page; before them, the Debian package's udev rule
on udevd (udev_rule.sh). Prints a line per scenario and the two updates'
times; exits 0 when every scenario passed. Where Chromium, node,
playwright-core or the page is missing, the VM checks the udev rule alone
(udev_steps.sh) and exits 77 (skipped) when it passed.

Without it, a check page (browser/index.html) sends "BL" over Web Serial,
waits for the bootloader over WebHID and times Query round trips; exits 0
when the page succeeded.

    browser_vm.py --build build/usb-vm --page DIR --playwright DIR [--out DIR] [--timeout 900]
    browser_vm.py --build build/usb-vm [--playwright DIR --out DIR] [--board-flags=FLAGS]
                  [--without policy|udevd]
    both: [--port 8777] [--cpus 4] [--memory 3G] [--keep DIR]
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import vm_runner  # noqa: E402

# Beside the gadget's modules: the 9p root and the overlay on it.
MODULES = vm_runner.MODULES + ["virtio_pci", "9pnet_virtio", "9p", "overlay"]
CHROMIUM = pathlib.Path("/usr/lib/chromium/chromium")
VENDOR, BOOTLOADER, APPLICATION = 0x04D8, 0x003C, 0xFD92
# The Debian package's udev rule and the scripts that apply it to attached
# boards and take it off again (udev_rule.sh).
PACKAGING = HERE.parents[1] / "packaging" / "linux"
UDEV_PACKAGE_FILES = ("70-orv-update.rules", "postinst", "postrm")


def policy(port):
    """Grants the page at localhost:PORT the board's two devices, so that
    getPorts() and getDevices() find them without a chooser."""
    urls = [f"http://localhost:{port}"]
    return {
        "WebHidAllowDevicesForUrls": [{"devices": [{"vendor_id": VENDOR, "product_id": BOOTLOADER}], "urls": urls}],
        "SerialAllowUsbDevicesForUrls": [{"devices": [{"vendor_id": VENDOR, "product_id": APPLICATION}],
                                          "urls": urls}],
    }


RESULT = re.compile(r"SCENARIO (\S+) (PASS|FAIL) ([0-9.]+) (.*)$")


class Skip(Exception):
    """What this machine lacks for the browser VM: the run is skipped."""


def check_host(page_mode):
    if not CHROMIUM.is_file():
        raise Skip(f"no Chromium at {CHROMIUM} (tools/deps.sh browser-vm installs it)")
    if page_mode and not pathlib.Path("/usr/bin/node").is_file():
        raise Skip("no /usr/bin/node, which drives the page in the VM (tools/deps.sh web installs it)")


# Where the VM sees the playwright directory: a share of its own, since the
# directory may lie where the VM mounts afresh (a build under /tmp).
PLAYWRIGHT_IN_VM = "/orv-modules"


def check_playwright(directory):
    """The directory whose node_modules has playwright-core."""
    directory = directory.resolve()
    if not (directory / "node_modules" / "playwright-core" / "package.json").is_file():
        raise Skip(f"{directory} has no node_modules/playwright-core (node tests/web/setup.mjs {directory})")
    if shutil.which("node") != "/usr/bin/node" and not pathlib.Path("/usr/bin/node").is_file():
        raise vm_runner.VmError("the VM runs /usr/bin/node, which this machine lacks")
    return directory


def static_program(path):
    if not path.is_file() or not vm_runner.is_static_elf(path):
        raise vm_runner.VmError(f"{path} is missing or not static: cmake --preset usb-vm && "
                                "cmake --build --preset usb-vm")
    return path


def check_page(directory):
    """The updater page's folder as the wasm build makes it."""
    directory = directory.resolve()
    if not directory.is_dir():
        # The fixture that builds it was skipped: this machine has no emscripten.
        raise Skip(f"no updater page at {directory} (cmake --preset wasm && cmake --build --preset wasm)")
    missing = [name for name in ("index.html", "page.js", "core.js") if not (directory / name).is_file()]
    if missing:
        raise vm_runner.VmError(f"{directory} has no {', '.join(missing)}: cmake --preset wasm && "
                                "cmake --build --preset wasm")
    return directory


def build_initramfs(build_dir, work, port, playwright=None, out=False, board_flags="", page=None, udev_only=False):
    board = static_program(build_dir / "sim" / "usb_gadget" / "orv-usb-board")
    busybox = shutil.which("busybox") or "/bin/busybox"
    if not vm_runner.is_static_elf(busybox):
        raise vm_runner.VmError("no static busybox (install busybox-static: tools/deps.sh vm)")
    version, kernel, modules_dir = vm_runner.find_kernel()
    root = work / "root"
    if root.exists():
        shutil.rmtree(root)
    for sub in ("bin", "dev", "proc", "sys", "lib/modules", "orv/page"):
        (root / sub).mkdir(parents=True)
    shutil.copy2(busybox, root / "bin" / "busybox")
    shutil.copy2(HERE / "browser_init.sh", root / "init")
    (root / "init").chmod(0o755)
    vm_runner.stripped_copy(board, root / "orv" / "orv-usb-board")
    shutil.copy2(HERE / "browser_steps.sh", root / "orv" / "browser_steps.sh")
    shutil.copy2(HERE / "browser_server.py", root / "orv" / "browser_server.py")
    shutil.copy2(HERE / "browser_drive.mjs", root / "orv" / "browser_drive.mjs")
    if page or udev_only:
        for name in ("vm_boards.sh", "udev_rule.sh"):
            shutil.copy2(HERE / name, root / "orv" / name)
        for name in UDEV_PACKAGE_FILES:
            shutil.copy2(PACKAGING / name, root / "orv" / name)
    if udev_only:
        (root / "orv" / "steps").write_text("udev_steps.sh\n")
        shutil.copy2(HERE / "udev_steps.sh", root / "orv" / "udev_steps.sh")
    elif page:
        (root / "orv" / "steps").write_text("browser_update.sh\n")
        for name in ("browser_update.sh", "browser_update.mjs"):
            shutil.copy2(HERE / name, root / "orv" / name)
        vm_runner.stripped_copy(static_program(build_dir / "app" / "cli" / "orv-update"), root / "orv" / "orv-update")
        shutil.rmtree(root / "orv" / "page")
        shutil.copytree(page, root / "orv" / "page")
    else:
        (root / "orv" / "steps").write_text("browser_steps.sh\n")
        shutil.copy2(HERE / "browser" / "index.html", root / "orv" / "page" / "index.html")
    (root / "orv" / "board-flags").write_text(board_flags + "\n")
    if out:
        (root / "orv" / "out").write_text("the host's --out directory is shared as the 9p tag out\n")
    if playwright:
        (root / "orv" / "playwright").write_text(f"{PLAYWRIGHT_IN_VM}\n")
    (root / "orv" / "policy.json").write_text(json.dumps(policy(port), indent=1) + "\n")
    (root / "orv" / "port").write_text(f"{port}\n")
    names = []
    for module in vm_runner.resolve_modules(modules_dir, MODULES):
        name = vm_runner.module_name(module) + ".ko"
        (root / "lib" / "modules" / name).write_bytes(vm_runner.module_bytes(module))
        params = vm_runner.MODULE_PARAMS.get(vm_runner.module_name(module))
        names.append(f"{name} {params}" if params else name)
    (root / "lib" / "modules" / "load-order").write_text("\n".join(names) + "\n")
    initrd = work / "initrd.gz"
    vm_runner.cpio_newc(root, initrd)
    return version, kernel, initrd


def timings(lines):
    """The console's milestones, in VM seconds since boot."""
    found = {}
    for line in lines:
        match = re.search(r"ORV-VM: (.+?) at ([0-9.]+) s", line)
        if match:
            found.setdefault(match.group(1), float(match.group(2)))
        match = re.search(r"BROWSER ([0-9.]+) s: page loaded", line)
        if match:
            found.setdefault("page loaded", float(match.group(1)))
    return found


def update_scenarios():
    """The rows to expect, in order: the udev rule's (udev_rule.sh), then the
    first column of browser_update.sh's table."""
    table = re.search(r"^TABLE='\n(.*?)^'", (HERE / "browser_update.sh").read_text(), re.S | re.M)
    if table is None:
        raise SystemExit("browser_vm: no TABLE in browser_update.sh")
    return ["udev-rule"] + [line.split("|")[0].strip() for line in table.group(1).splitlines() if line.strip()]


def report_scenarios(lines, names):
    """The scenario table (the rows NAMES) and the two updates' times; the failures' words."""
    results = {}
    for line in lines:
        match = RESULT.search(line)
        if match:
            name, verdict, seconds, detail = match.groups()
            results[name] = (verdict, float(seconds), detail)
    print(f"\n{'scenario':<14} result  seconds  detail")
    failures = []
    for name in names:
        if name not in results:
            print(f"{name:<14} ----       -    no result: the VM ended first")
            failures.append(f"{name}: no result line (the VM ended before it)")
            continue
        verdict, seconds, detail = results[name]
        print(f"{name:<14} {verdict}  {seconds:7.2f}  {detail}")
        if verdict != "PASS":
            failures.append(f"{name}: {detail}")
    # Reported, never asserted: TCG's speed follows the host's load.
    program, page = results.get("orv-update"), results.get("page-update")
    if program and page and program[0] == page[0] == "PASS":
        print(f"\nbundled update in this VM: the page {page[1]:.2f} s (click to closing line), "
              f"orv-update {program[1]:.2f} s (start to exit): {page[1] / program[1]:.2f}x")
    return failures


# The host's root read-only: the VM's writes stay in its overlay.
# multidevs=remap keeps inode numbers unique across the host's mounts.
HOST_ROOT = ("-cpu", "max",
             "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
             "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot")


def scenarios_failed(lines, code, timeout, names):
    """Prints each of names' rows and what failed, the VM's own end first; True when anything did."""
    failures = report_scenarios(lines, names)
    problem = vm_runner.vm_failure(lines, code, timeout)
    if problem:
        failures.insert(0, problem)
    return vm_runner.print_failures(failures)


def udev_rule_only(args, reason):
    """Where the page cannot run, the package's udev rule is still checked in
    the same VM, which needs udevd but no browser: 77 (skipped) when it
    passed, since the page did not run; 1 when it failed."""
    print(f"skipped: {reason}; the package's udev rule alone:", flush=True)
    try:
        work = args.keep or pathlib.Path(tempfile.mkdtemp(prefix="orv-browser-vm-"))
        work.mkdir(parents=True, exist_ok=True)
        version, kernel, initrd = build_initramfs(args.build.resolve(), work, args.port, udev_only=True)
        print(f"kernel {version}; initramfs {initrd} ({initrd.stat().st_size // 1024} KiB)", flush=True)
        lines, code = vm_runner.boot(kernel, initrd, args.timeout, "", work / "console.log", memory=args.memory,
                                     cpus=args.cpus, qemu_args=list(HOST_ROOT))
        if args.keep is None:
            shutil.rmtree(work, ignore_errors=True)
    except vm_runner.VmError as error:
        print(f"browser_vm: {error}", file=sys.stderr)
        return 2
    return 1 if scenarios_failed(lines, code, args.timeout, ["udev-rule"]) else 77


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, type=pathlib.Path, help="the usb-vm build directory")
    parser.add_argument("--timeout", type=float, default=900, help="limit on the whole VM, seconds")
    parser.add_argument("--port", type=int, default=8777, help="the page's port on the VM's localhost")
    # More processors than the host gives this process only make TCG's threads
    # fight: on two cores, 4 took Chromium's run from 30 s to 53 s.
    parser.add_argument("--cpus", type=int, default=min(4, len(os.sched_getaffinity(0))),
                        help="the VM's processors, TCG's threads (default: up to 4, at most the cores this "
                             "process may use)")
    parser.add_argument("--memory", default="3G", help="the VM's memory")
    parser.add_argument("--keep", type=pathlib.Path, help="build the initramfs here and keep it")
    parser.add_argument("--playwright", type=pathlib.Path,
                        help="drive the page with playwright-core from DIR/node_modules, screenshot into --out")
    parser.add_argument("--out", type=pathlib.Path, help="a directory the VM writes into (the screenshot)")
    parser.add_argument("--board-flags", default="", metavar="FLAGS",
                        help="orv-usb-board's flags, such as --start-in-bootloader (give as --board-flags=...)")
    parser.add_argument("--without", choices=("policy", "udevd"),
                        help="leave out the device policy or udevd, to see the page fail without it")
    parser.add_argument("--page", type=pathlib.Path,
                        help="the updater page's folder (build/wasm/app/web/page): update through it")
    args = parser.parse_args()
    if args.page and (args.without or args.board_flags):
        parser.error("--without and --board-flags are for the check page, not --page")
    if args.page and not args.playwright:
        parser.error("--page is driven by playwright-core: give --playwright DIR")
    try:
        check_host(args.page is not None)
        playwright = check_playwright(args.playwright) if args.playwright else None
        page = check_page(args.page) if args.page else None
    except Skip as reason:
        if args.page:
            return udev_rule_only(args, reason)
        print(f"skipped: {reason}")
        return 77
    except vm_runner.VmError as error:
        print(f"browser_vm: {error}", file=sys.stderr)
        return 2
    try:
        work = args.keep or pathlib.Path(tempfile.mkdtemp(prefix="orv-browser-vm-"))
        work.mkdir(parents=True, exist_ok=True)
        if playwright and not args.out and not args.page:
            raise vm_runner.VmError("--playwright takes the screenshot into --out DIR: give one")
        version, kernel, initrd = build_initramfs(args.build.resolve(), work, args.port, playwright,
                                                 out=args.out is not None, board_flags=args.board_flags, page=page)
        print(f"kernel {version}; initramfs {initrd} ({initrd.stat().st_size // 1024} KiB)", flush=True)
        qemu_args = list(HOST_ROOT)
        if playwright:
            qemu_args += ["-fsdev", f"local,id=modules,path={playwright},security_model=none,readonly=on",
                          "-device", "virtio-9p-pci,fsdev=modules,mount_tag=modules"]
        if args.out:
            args.out.mkdir(parents=True, exist_ok=True)
            qemu_args += ["-fsdev", f"local,id=out,path={args.out.resolve()},security_model=none",
                          "-device", "virtio-9p-pci,fsdev=out,mount_tag=out"]
        started = time.monotonic()
        lines, code = vm_runner.boot(kernel, initrd, args.timeout, "", work / "console.log", memory=args.memory,
                                     cpus=args.cpus, qemu_args=qemu_args,
                                     append_args=f"orv.without={args.without}" if args.without else "")
        wall = time.monotonic() - started
        if args.keep is None:
            shutil.rmtree(work, ignore_errors=True)
    except vm_runner.VmError as error:
        print(f"browser_vm: {error}", file=sys.stderr)
        return 2
    marks = timings(lines)
    if args.page:
        # The scenarios' own marks are in their table below.
        marks = {name: seconds for name, seconds in marks.items() if ": " not in name}
    print(f"\nVM wall time {wall:.1f} s; VM seconds since boot: " +
          ", ".join(f"{name} {seconds:.1f}" for name, seconds in marks.items()))
    if "chromium started" in marks and "page loaded" in marks:
        print(f"Chromium start to the page's first post: {marks['page loaded'] - marks['chromium started']:.1f} s")
    if args.page:
        return 1 if scenarios_failed(lines, code, args.timeout, update_scenarios()) else 0
    problem = vm_runner.vm_failure(lines, code, args.timeout)
    if problem:
        print(f"browser_vm: {problem}", file=sys.stderr)
        return 1
    if not any("page finished" in line and ": ok" in line for line in lines):
        print("browser_vm: the page did not succeed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
