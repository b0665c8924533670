#!/usr/bin/env python3
"""Boots the USB gadget test VM: a busybox initramfs with the installed Debian
kernel's USB modules, the static orv-update and orv-usb-board, the dynamically
linked orv-update of the native build with its shared libraries, and the
scenario script, under qemu's TCG emulation, and hands back its serial console.

    vm_runner.py --build build/usb-vm [--dynamic build/linux/app/cli/orv-update]
                 [--only a,b] [--timeout 240] [--keep DIR]

prints the console as it comes; exits 0 when the VM ran to its end.
"""

import argparse
import gzip
import os
import pathlib
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent

# What the VM loads, dependencies found through modules.dep.
MODULES = ["configfs", "dummy_hcd", "libcomposite", "usb_f_acm", "usb_f_hid", "cdc_acm", "usbhid", "hid_generic"]
# Two controllers, each its own bus: a board per UDC. The single-board
# scenarios leave the second one idle.
MODULE_PARAMS = {"dummy_hcd": "num=2"}

PASSWD = "root:x:0:0:root:/root:/bin/sh\norv:x:1000:1000:orv:/home/orv:/bin/sh\n"
GROUP = "root:x:0:\ndialout:x:20:orv\nplugdev:x:46:orv\norv:x:1000:\n"


class VmError(Exception):
    """Something on the host side that keeps the VM from running, in words."""


def version_key(text):
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", text)]


def find_kernel():
    """The newest /boot/vmlinuz-VERSION that has /lib/modules/VERSION."""
    found = []
    for image in pathlib.Path("/boot").glob("vmlinuz-*"):
        version = image.name[len("vmlinuz-"):]
        modules = pathlib.Path("/lib/modules") / version
        if (modules / "modules.dep").is_file():
            found.append((version_key(version), version, image, modules))
    if not found:
        raise VmError("no kernel with modules: no /boot/vmlinuz-VERSION with /lib/modules/VERSION/modules.dep "
                      "(install it with: tools/deps.sh vm)")
    found.sort()
    _, version, image, modules = found[-1]
    if not os.access(image, os.R_OK):
        raise VmError(f"{image} is not readable by this user (Debian installs it 0600: run as root)")
    return version, image, modules


def module_name(path):
    name = pathlib.PurePath(path).name
    name = re.sub(r"\.ko(\.(xz|zst|gz))?$", "", name)
    return name.replace("-", "_")


def resolve_modules(modules_dir, wanted):
    """Module files to load, dependencies first; built-in modules are left out."""
    deps = {}
    for line in (modules_dir / "modules.dep").read_text().splitlines():
        if ":" not in line:
            continue
        target, rest = line.split(":", 1)
        deps[module_name(target)] = (target, [module_name(d) for d in rest.split()])
    builtin = set()
    builtin_file = modules_dir / "modules.builtin"
    if builtin_file.is_file():
        builtin = {module_name(line) for line in builtin_file.read_text().split()}

    order, seen = [], set()

    def visit(name, chain):
        if name in seen:
            return
        if name in builtin:
            seen.add(name)
            return
        if name not in deps:
            raise VmError(f"kernel module {name} (needed by {' <- '.join(chain) or 'the VM'}) is neither in "
                          f"{modules_dir}/modules.dep nor built in")
        seen.add(name)
        for dep in deps[name][1]:
            visit(dep, [name] + chain)
        order.append(deps[name][0])

    for name in wanted:
        visit(name, [])
    return [modules_dir / path for path in order]


def module_bytes(path):
    """The module uncompressed: busybox insmod takes plain .ko files only."""
    suffix = path.suffix
    if suffix == ".ko":
        return path.read_bytes()
    if suffix == ".gz":
        return gzip.decompress(path.read_bytes())
    tool = {".xz": "xz", ".zst": "zstd"}.get(suffix)
    if tool is None:
        raise VmError(f"unknown module compression: {path}")
    if shutil.which(tool) is None:
        raise VmError(f"{path} is compressed and {tool} is not installed")
    return subprocess.run([tool, "-dc", str(path)], check=True, capture_output=True).stdout


def is_static_elf(path):
    """True for an ELF file with no program interpreter (no dynamic loader)."""
    data = pathlib.Path(path).read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        return False
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        p_type, = struct.unpack_from("<I", data, phoff + i * phentsize)
        if p_type == 3:  # PT_INTERP
            return False
    return True


def default_dynamic(build_dir):
    """The native build's orv-update beside the usb-vm build: build/linux."""
    return build_dir.parent / "linux" / "app" / "cli" / "orv-update"


def shared_libraries(program):
    """The program's shared libraries and its dynamic loader, as ldd resolves
    them on this host: absolute paths, the same in the VM."""
    try:
        run = subprocess.run(["ldd", str(program)], capture_output=True, text=True, check=False, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise VmError(f"cannot run ldd on {program}: {error}") from error
    if run.returncode != 0:
        raise VmError(f"ldd {program} failed: {(run.stderr or run.stdout).strip()}")
    paths = []
    for line in run.stdout.splitlines():
        line = line.strip()
        if "not found" in line:
            raise VmError(f"{program} needs a library this host lacks: {line}")
        match = re.match(r"(?:\S+ => )?(/\S+) \(0x[0-9a-f]+\)$", line)
        if match:
            paths.append(pathlib.Path(match.group(1)))
    if not paths:
        raise VmError(f"ldd found no libraries for {program}:\n{run.stdout}")
    return paths


def copy_dynamic(program, root):
    """The program as /bin/orv-update-dynamic, with the loader and the
    libraries at the paths the host resolves them to: the loader's built-in
    search path finds them there without an ld.so.cache."""
    stripped_copy(program, root / "bin" / "orv-update-dynamic")
    libraries = shared_libraries(program)
    if not any(library.name.startswith("libudev.so") for library in libraries):
        # Built without libudev-dev, it listens to the kernel's uevent socket
        # like the static one: the VM then compares nothing with libudev.
        print(f"vm_runner: warning: {program} links no libudev, so its device events are the static build's "
              "(tools/deps.sh native, then reconfigure the linux preset)", file=sys.stderr, flush=True)
    for library in libraries:
        target = root / library.relative_to("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(library.resolve(), target)


def bundled_hex():
    """The bundled firmware's file, for the scenarios that --verify against it."""
    found = sorted((HERE.parent.parent / "firmware" / "bundled").glob("*.hex"))
    if len(found) != 1:
        raise VmError(f"expected one .hex file in firmware/bundled, found {[path.name for path in found]}")
    return found[0]


def stripped_copy(source, target):
    shutil.copy2(source, target)
    if shutil.which("strip"):
        subprocess.run(["strip", "--strip-all", str(target)], check=False, capture_output=True)


def cpio_newc(root, output):
    """A newc archive of the tree, everything owned by root, written in Python so
    that the host user's ids never reach the VM."""
    inode = 1

    def entry(out, name, mode, data=b""):
        nonlocal inode
        header = "070701" + "".join(f"{v:08X}" for v in (
            inode, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0))
        inode += 1
        out.write(header.encode() + name.encode() + b"\0")
        out.write(b"\0" * ((4 - (110 + len(name) + 1) % 4) % 4))
        out.write(data)
        out.write(b"\0" * ((4 - len(data) % 4) % 4))

    with gzip.open(output, "wb", compresslevel=1) as out:
        for path in sorted(root.rglob("*")):
            name = path.relative_to(root).as_posix()
            if path.is_symlink():
                entry(out, name, 0o120777, os.readlink(path).encode())
            elif path.is_dir():
                entry(out, name, 0o040755)
            else:
                executable = os.access(path, os.X_OK)
                entry(out, name, 0o100755 if executable else 0o100644, path.read_bytes())
        entry(out, "TRAILER!!!", 0)


def build_initramfs(build_dir, work, dynamic=None, extras=()):
    """The initramfs; `dynamic` is the dynamically linked orv-update. When
    None, default_dynamic()'s, left out with a warning if it is not built
    (the scenarios that run it then fail). `extras`: further (file, path in
    the VM) pairs."""
    update = build_dir / "app" / "cli" / "orv-update"
    build_hint = "build it with cmake --preset linux && cmake --build --preset linux"
    if dynamic is None and not default_dynamic(build_dir).is_file():
        print(f"vm_runner: warning: no {default_dynamic(build_dir)} ({build_hint}): the VM has no dynamically "
              "linked orv-update, and the scenarios that run it fail", file=sys.stderr, flush=True)
    else:
        dynamic = pathlib.Path(dynamic) if dynamic else default_dynamic(build_dir)
        if not dynamic.is_file():
            raise VmError(f"{dynamic} is missing: {build_hint} (the VM runs it beside the static one to measure "
                          "the device events)")
    if dynamic is not None and is_static_elf(dynamic):
        raise VmError(f"{dynamic} is statically linked: it has no libudev, whose device events the VM measures")
    board = build_dir / "sim" / "usb_gadget" / "orv-usb-board"
    for program in (update, board):
        if not program.is_file():
            raise VmError(f"{program} is missing: build it with "
                          "cmake --preset usb-vm && cmake --build --preset usb-vm")
        if not is_static_elf(program):
            raise VmError(f"{program} is not statically linked; the VM has shared libraries only for the "
                          "dynamic orv-update")
    busybox = shutil.which("busybox") or "/bin/busybox"
    if not pathlib.Path(busybox).is_file() or not is_static_elf(busybox):
        raise VmError("no static busybox (install busybox-static: tools/deps.sh vm)")

    version, kernel, modules_dir = find_kernel()
    modules = resolve_modules(modules_dir, MODULES)

    root = work / "root"
    if root.exists():
        shutil.rmtree(root)
    for sub in ("bin", "dev", "proc", "sys", "tmp", "etc", "lib/modules", "firmware", "root", "home/orv"):
        (root / sub).mkdir(parents=True)
    shutil.copy2(busybox, root / "bin" / "busybox")
    stripped_copy(update, root / "bin" / "orv-update")
    stripped_copy(board, root / "bin" / "orv-usb-board")
    if dynamic is not None:
        copy_dynamic(dynamic, root)
    shutil.copy2(bundled_hex(), root / "firmware" / "bundled.hex")
    shutil.copy2(HERE / "vm_init.sh", root / "init")
    for script in ("scenarios.sh", "vm_boards.sh", "measure.sh"):
        shutil.copy2(HERE / script, root / script)
    for source, target in extras:
        shutil.copy2(source, root / target)
    shutil.copy2(HERE / "edges.hex", root / "firmware" / "edges.hex")
    (root / "init").chmod(0o755)
    (root / "etc" / "passwd").write_text(PASSWD)
    (root / "etc" / "group").write_text(GROUP)
    names = []
    for module in modules:
        name = module_name(module) + ".ko"
        (root / "lib" / "modules" / name).write_bytes(module_bytes(module))
        params = MODULE_PARAMS.get(module_name(module))
        names.append(f"{name} {params}" if params else name)
    (root / "lib" / "modules" / "load-order").write_text("\n".join(names) + "\n")

    initrd = work / "initrd.gz"
    cpio_newc(root, initrd)
    return version, kernel, initrd


def boot(kernel, initrd, timeout, only, console_log, echo=True, verbose=False, measure=None,
         memory="512M", cpus=1, qemu_args=(), append_args=""):
    """Runs the VM; returns (console lines, exit code or None when it timed
    out). `measure`: measure.sh's arguments, run in place of the scenarios;
    `qemu_args` and `append_args`: further qemu options and kernel arguments."""
    append = "console=ttyS0 panic=-1 quiet loglevel=3"
    if append_args:
        append += " " + append_args
    if only:
        append += f" orv.only={only}"
    if verbose:
        append += " orv.verbose=1"
    if measure:
        append += " orv.measure=" + ",".join(str(argument) for argument in measure)
    qemu = shutil.which("qemu-system-x86_64")
    if qemu is None:
        raise VmError("qemu-system-x86_64 is not installed (tools/deps.sh vm)")
    # TCG: KVM inside these machines hangs at boot. timeout(1) ends qemu even
    # when this process is killed before it can.
    command = ["timeout", "--kill-after=5", str(int(timeout) + 10),
               qemu, "-accel", "tcg", "-m", memory, "-smp", str(cpus), "-nographic", "-no-reboot", "-nic", "none",
               "-kernel", str(kernel), "-initrd", str(initrd), "-append", append, *qemu_args]
    lines = []
    deadline = time.monotonic() + timeout
    with open(console_log, "wb") as log:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        pending = b""
        timed_out = False
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                break
            ready, _, _ = select.select([process.stdout], [], [], min(left, 1.0))
            if not ready:
                continue
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            log.write(chunk)
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for raw in complete:
                line = raw.decode("utf-8", "replace").rstrip("\r")
                line = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1bc", "", line)
                lines.append(line)
                if echo:
                    print(line, flush=True)
        if timed_out:
            os.killpg(process.pid, signal.SIGKILL)
        code = process.wait()
        if pending:
            lines.append(pending.decode("utf-8", "replace").rstrip("\r"))
    return lines, (None if timed_out else code)


def print_failures(failures):
    """The failed scenarios' lines on stderr; True when there were any."""
    if failures:
        print("\nFAILED:", file=sys.stderr)
        for failure in failures:
            print(f"  {failure}", file=sys.stderr)
    return bool(failures)


def vm_failure(lines, code, timeout):
    """Words for a VM that did not run to its end; None when it did."""
    tail = "\n".join("  console| " + line for line in lines[-30:])
    if code is None:
        return f"the VM did not finish within {timeout} s; the console ended with:\n{tail}"
    # Searched for anywhere in a line: a kernel message may share it.
    failed = [line for line in lines if "ORV-VM: FAILED" in line]
    if failed:
        return f"the VM's init failed: {failed[0]}\n{tail}"
    if not any("ORV-VM: init started" in line for line in lines):
        return f"the kernel never started the VM's init (qemu exit {code}); the console ended with:\n{tail}"
    if not any("ORV-VM: done" in line for line in lines):
        return f"the VM stopped before the scenarios ended (qemu exit {code}); the console ended with:\n{tail}"
    return None


def add_vm_arguments(parser):
    """The options of a VM run, shared with usb_vm_test.py."""
    parser.add_argument("--build", required=True, type=pathlib.Path, help="the usb-vm build directory")
    parser.add_argument("--dynamic", type=pathlib.Path,
                        help="the dynamically linked orv-update (default: build/linux's, beside --build)")
    parser.add_argument("--only", default="", help="comma-separated scenario names")
    parser.add_argument("--timeout", type=float, default=240, help="limit on the whole VM, seconds")
    parser.add_argument("--keep", type=pathlib.Path, help="build the initramfs here and keep it")
    parser.add_argument("--verbose", action="store_true", help="every scenario's context, passing or not")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_vm_arguments(parser)
    args = parser.parse_args()
    try:
        work_dir = args.keep or pathlib.Path(tempfile.mkdtemp(prefix="orv-usb-vm-"))
        work_dir.mkdir(parents=True, exist_ok=True)
        version, kernel, initrd = build_initramfs(args.build.resolve(), work_dir, args.dynamic)
        print(f"kernel {version}; initramfs {initrd} ({initrd.stat().st_size // 1024} KiB)", flush=True)
        lines, code = boot(kernel, initrd, args.timeout, args.only, work_dir / "console.log", verbose=args.verbose)
        problem = vm_failure(lines, code, args.timeout)
        if args.keep is None:
            shutil.rmtree(work_dir, ignore_errors=True)
    except VmError as error:
        print(f"vm_runner: {error}", file=sys.stderr)
        return 2
    if problem:
        print(f"vm_runner: {problem}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
