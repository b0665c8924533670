#!/usr/bin/env python3
"""The data path of the virtual ORV board's serial side under Wine.

    tools/wine-board-serial.py --prefix PREFIX [--port COM5] -- command [args...]

Makes a pseudo-terminal, links PREFIX/dosdevices/com5 to its slave (Wine maps
COM5 to that link's target), and relays the bytes that programs write to COM5
to the emulator (orv-virtual-board, or a test holding a VirtualBoard with its
serial side) over a loopback TCP connection. The emulator finds the port
number in PREFIX/drive_c/orv-board-serial.port. Runs the command, then removes
the link and the file and exits with the command's status.
"""
import argparse
import os
import select
import socket
import subprocess
import sys
import tty


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--port", default="COM5")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    port = args.port.lower()
    if not port.startswith("com") or not port[3:].isdigit():
        parser.error(f"--port must name a COM port, not '{args.port}'")
    dosdevices = os.path.join(args.prefix, "dosdevices")
    if not os.path.isdir(dosdevices):
        sys.exit(f"wine-board-serial.py: {args.prefix} is no Wine prefix (no dosdevices)")
    link = os.path.join(dosdevices, port)
    port_file = os.path.join(args.prefix, "drive_c", "orv-board-serial.port")

    master, slave = os.openpty()
    # Raw both ways: the board sees exactly the bytes the program wrote.
    tty.setraw(slave)
    # The slave stays open here too, so that the master reads no EIO while no
    # program has COM5 open.
    slave_name = os.ttyname(slave)
    listener = socket.create_server(("127.0.0.1", 0))
    listener.setblocking(False)

    if os.path.islink(link) or os.path.exists(link):
        os.remove(link)
    os.symlink(slave_name, link)
    with open(port_file + ".new", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(port_file + ".new", port_file)

    child = None
    emulator = None
    try:
        child = subprocess.Popen(args.command)
        while child.poll() is None:
            watched = [master, listener] + ([emulator] if emulator else [])
            readable, _, _ = select.select(watched, [], [], 0.2)
            if listener in readable:
                if emulator:
                    emulator.close()
                emulator, _ = listener.accept()
            if master in readable:
                data = os.read(master, 4096)
                if emulator and data:
                    try:
                        emulator.sendall(data)
                    except OSError:
                        emulator.close()
                        emulator = None
            if emulator and emulator in readable:
                data = emulator.recv(4096)
                if not data:
                    emulator.close()
                    emulator = None
                else:
                    os.write(master, data)
        return child.returncode
    finally:
        if child and child.poll() is None:
            child.terminate()
            child.wait(10)
        for path in (link, port_file):
            try:
                os.remove(path)
            except FileNotFoundError:
                pass
        if emulator:
            emulator.close()
        listener.close()
        os.close(master)
        os.close(slave)


if __name__ == "__main__":
    sys.exit(main())
