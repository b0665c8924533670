// The simulated board (sim/web, compiled to WebAssembly) behind the fake USB
// (fake-usb.js): bytes the page writes to the serial port and reports it
// sends to the bootloader go to the board; the board's answers come back as
// input reports, and its changes of mode plug and unplug the fake's devices
// (the serial port while the application runs, the bootloader while it is in
// it). Run as an init script after fake-usb.js and after the module's loader
// (which defines createOrvBoard), with globalThis.orvBoardWasm holding the
// module's bytes in base64 and globalThis.orvBoardSetup the board:
//   startInBootloader, ignoresBl, bootloaderNeverAppears, staysAwayAfterReset, losesResets   (booleans)
//   unplugAtPacket      pulled out while that bootloader packet arrives
//   bootloaderDelayMs   from "BL" until the bootloader is there (the board's own when absent)
//   bootDelayMs         from Reset until the serial port is back
//   clock: 'real'       (the default) the board's clock follows performance.now();
//          'manual'     it moves only by orvBoard.advance(ms)
// Either way the board spends its bus and erase time at once.
//
// The test reads and steers it through globalThis.orvBoard:
//   ready               a promise: the module is loaded
//   mode()              'Application', 'EnteringBootloader', 'Bootloader', 'Restarting' or 'Off'
//   advance(ms)         moves the clock on, and the devices with it
//   compare(hexText)    { matches, text }: program memory against that firmware, byte for byte
//   lines()             lines the application received on its serial port
//   serialOpens         the options of every open of the serial port
//   packets(), boots(), violations()
//   errors              what went wrong inside this script (a test asserts it stays empty)
(() => {
  const setup = globalThis.orvBoardSetup || {};
  const MODES = ['Application', 'EnteringBootloader', 'Bootloader', 'Restarting', 'Off'];
  const FLAGS = { startInBootloader: 1, ignoresBl: 2, bootloaderNeverAppears: 4, staysAwayAfterReset: 8, losesResets: 16 };
  const manualClock = setup.clock === 'manual';
  const wasm = Uint8Array.from(atob(globalThis.orvBoardWasm), (c) => c.charCodeAt(0));

  let m = null;          // the module once loaded
  let buffer = 0;        // 64 bytes in its memory for reports
  let shown = setup.startInBootloader ? 'Bootloader' : 'Application';
  let lastLook = performance.now();
  let timer = null;

  const board = {
    errors: [],
    serialOpens: [],
    mode: () => MODES[m._orv_board_mode()],
    advance(ms) { m._orv_board_advance_ms(ms); sync(); },
    compare(hexText) {
      const bytes = new TextEncoder().encode(hexText);
      const at = m._malloc(bytes.length + 1);
      m.HEAPU8.set(bytes, at);
      const result = m._orv_board_compare(at, bytes.length);
      m._free(at);
      return { matches: result === 1, text: m.UTF8ToString(m._orv_board_comparison()) };
    },
    lines: () => m.UTF8ToString(m._orv_board_received_lines()).split('\n').filter(Boolean),
    packets: () => m._orv_board_packets(),
    boots: () => m._orv_board_application_boots(),
    violations: () => m.UTF8ToString(m._orv_board_violations()).split('\n').filter(Boolean),
  };
  globalThis.orvBoard = board;

  // The devices of a mode: what the host can see of the board in it.
  const devicesOf = (mode) => ({ serial: mode === 'Application', bootloader: mode === 'Bootloader' });

  // Devices follow the board's mode, and a timer waits for its next change.
  function sync() {
    const mode = board.mode();
    if (mode !== shown) {
      const before = devicesOf(shown);
      const now = devicesOf(mode);
      for (const which of ['serial', 'bootloader']) {
        if (before[which] && !now[which]) orvFakeUsb.unplug(which);
      }
      for (const which of ['serial', 'bootloader']) {
        if (!before[which] && now[which]) orvFakeUsb.plug(which);
      }
      shown = mode;
    }
    if (manualClock) return;
    clearTimeout(timer);
    timer = null;
    const due = m._orv_board_next_change_ms();
    if (due >= 0) timer = setTimeout(look, Math.max(0, due - m._orv_board_now_ms()));
  }

  // The clock catches up with the time that has passed, then the devices.
  function look() {
    if (!manualClock) {
      const now = performance.now();
      m._orv_board_advance_ms(now - lastLook);
      lastLook = now;
    }
    sync();
  }

  // Calls from the fake USB, in order, once the module is there.
  let queue = createOrvBoard({ wasmBinary: wasm }).then((module) => {
    m = module;
    buffer = m._malloc(64);
    let flags = 0;
    for (const [name, bit] of Object.entries(FLAGS)) if (setup[name]) flags |= bit;
    m._orv_board_create(flags, setup.unplugAtPacket ?? -1, setup.bootloaderDelayMs || 0, setup.bootDelayMs || 0);
    lastLook = performance.now();
    look();
  });
  board.ready = queue;
  const act = (fn) => {
    queue = queue.then(() => { look(); fn(); look(); }).catch((e) => board.errors.push(String(e && e.stack ? e.stack : e)));
  };

  // What the host sees before the page loads: attached, not announced.
  for (const [which, present] of Object.entries(devicesOf(shown))) if (present) orvFakeUsb.plug(which, false);

  orvFakeUsb.board = {
    serialOpened(options) { act(() => board.serialOpens.push(options)); },
    serialWritten(bytes) {
      act(() => {
        const at = m._malloc(bytes.length);
        m.HEAPU8.set(bytes, at);
        m._orv_board_serial_input(at, bytes.length);
        m._free(at);
      });
    },
    hidOpened() { act(() => m._orv_board_hid_open()); },
    hidClosed() { act(() => m._orv_board_hid_close()); },
    hidOutput(reportId, bytes) {
      act(() => {
        if (reportId !== 0) throw new Error(`report id ${reportId}: the bootloader's reports have none`);
        m.HEAPU8.set(bytes.subarray(0, 64), buffer);
        m._orv_board_hid_write(buffer, Math.min(bytes.length, 64));
        while (m._orv_board_hid_answer(buffer)) orvFakeUsb.inputReport(m.HEAPU8.slice(buffer, buffer + 64));
      });
    },
  };
})();
