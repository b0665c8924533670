// A minimal navigator.hid and navigator.serial for the page's core under
// node (or in a page), with the simulated board's bootloader module (orv_web_board) behind
// the HID device and a serial port that answers "BL" as the board does, all
// on a virtual clock: a timer fires only once nothing else is in flight, so
// a whole update costs no wall time and a time-out ends at once.
const IDS = { serial: [0x04d8, 0xfd92], bootloader: [0x04d8, 0x003c] };
// The board's time to re-enumerate, and one report's bus time.
const SWITCH_MS = 300;
const FRAME_MS = 1;
// How long the board's own (virtual) time may run on for one answer: past
// its erase time.
const ANSWER_WAIT_MS = 3000;
export const VANISH_MS = 10;

export class VirtualClock {
  constructor() {
    this.ms = 0;
    this.timers = [];
    this.nextId = 1;
    this.pumping = false;
  }
  now() { return this.ms; }
  advance(ms) { this.ms += ms; }
  setTimer(fn, ms) {
    const id = this.nextId++;
    this.timers.push({ id, due: this.ms + Math.max(0, ms), fn });
    this.timers.sort((a, b) => a.due - b.due || a.id - b.id);
    this.pump();
    return id;
  }
  clearTimer(id) { this.timers = this.timers.filter((t) => t.id !== id); }
  // Resolves once every timer due has fired: the board has settled.
  settle() {
    return new Promise((resolve) => {
      const check = () => (this.timers.length || this.pumping ? immediate(check) : resolve());
      check();
    });
  }
  // setImmediate runs after every promise job: whatever is in flight lands first.
  pump() {
    if (this.pumping) return;
    this.pumping = true;
    immediate(() => {
      this.pumping = false;
      const timer = this.timers.shift();
      if (!timer) return;
      this.ms = Math.max(this.ms, timer.due);
      timer.fn();
      if (this.timers.length) this.pump();
    });
  }
}

const later = (fn) => queueMicrotask(fn);
// After every promise job, in node and in a browser alike.
const immediate = globalThis.setImmediate || ((fn) => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => fn();
  channel.port2.postMessage(0);
});
const lost = () => new DOMException('The device has been lost.', 'NetworkError');

class Device extends EventTarget {
  constructor(fake) {
    super();
    [this.vendorId, this.productId] = IDS.bootloader;
    this.collections = [{ usagePage: 0xff00, outputReports: [{ reportId: 0 }], inputReports: [{ reportId: 0 }] }];
    this.opened = false;
    this.gone = false;
    this.fake = fake;
  }
  async open() {
    if (this.gone) throw lost();
    this.opened = true;
  }
  async close() {
    const was = this.opened;
    this.opened = false;
    if (was && !this.gone) this.fake.bootloaderClosed();
  }
  async sendReport(reportId, data) {
    if (!this.opened || this.gone) throw lost();
    this.fake.reports.push(data.length);
    await null;
    this.fake.clock.advance(FRAME_MS);
    const answer = this.fake.boardReport(data);
    if (answer === null) {
      this.fake.unplug('bootloader');
      throw lost();
    }
    if (answer) later(() => this.input(answer));
  }
  input(bytes) {
    if (!this.opened || this.gone) return;
    const event = new Event('inputreport');
    event.data = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.dispatchEvent(event);
  }
}

class Port extends EventTarget {
  constructor(fake) {
    super();
    this.fake = fake;
    this.readable = null;
    this.writable = null;
    this.gone = false;
  }
  getInfo() { return { usbVendorId: IDS.serial[0], usbProductId: IDS.serial[1] }; }
  async open(options) {
    if (this.gone) throw lost();
    if (this.writable) throw new DOMException('The port is already open.', 'InvalidStateError');
    this.fake.serialOptions.push(options);
    this.readable = new ReadableStream({});
    this.writable = new WritableStream({
      write: async (chunk) => {
        if (this.gone) throw lost();
        this.fake.serialWritten(new TextDecoder().decode(chunk));
      },
    });
  }
  async setSignals(signals) { this.fake.signals.push(signals); }
  async close() {
    this.readable = null;
    this.writable = null;
  }
}

// `board`: the orv_web_board module. Options: plugged and granted ('serial',
// 'bootloader'), unplugAt (the bootloader packet that pulls the board out),
// silent (a bootloader that never answers), vanishAt (the report after which
// the board answers nothing and is gone VANISH_MS later), restarts (false:
// the board stays away after its bootloader session).
export class FakeUsb {
  constructor(board, { plugged = ['serial'], granted = ['serial', 'bootloader'], unplugAt = -1,
    silent = false, vanishAt = -1, restarts = true } = {}) {
    this.board = board;
    this.clock = new VirtualClock();
    this.buffer = board._malloc(64);
    this.options = { unplugAt, silent, vanishAt, restarts };
    this.granted = new Set(granted);
    this.devices = new Map();
    this.reports = [];
    this.serialText = '';
    this.serialOptions = [];
    this.signals = [];
    this.events = [];
    const api = () => Object.assign(new EventTarget(), {});
    this.hid = api();
    this.hid.getDevices = async () => this.listed('bootloader');
    this.serial = api();
    this.serial.getPorts = async () => this.listed('serial');
    this.navigator = { hid: this.hid, serial: this.serial };
    for (const which of plugged) this.plug(which, false);
  }

  listed(which) {
    const object = this.devices.get(which);
    return object && this.granted.has(which) ? [object] : [];
  }

  plug(which, announce = true) {
    if (this.devices.has(which)) return;
    if (which === 'bootloader') this.board._orv_board_new(this.options.unplugAt);
    const object = which === 'bootloader' ? new Device(this) : new Port(this);
    this.devices.set(which, object);
    this.events.push(`plug ${which}`);
    if (announce && this.granted.has(which)) {
      later(() => this.api(which).dispatchEvent(Object.assign(new Event('connect'), { device: object, port: object })));
    }
  }

  unplug(which) {
    const object = this.devices.get(which);
    if (!object) return;
    this.devices.delete(which);
    object.gone = true;
    this.events.push(`unplug ${which}`);
    if (this.granted.has(which)) {
      later(() => this.api(which).dispatchEvent(Object.assign(new Event('disconnect'), { device: object, port: object })));
    }
  }

  api(which) { return which === 'bootloader' ? this.hid : this.serial; }

  serialWritten(text) {
    this.serialText += text;
    if (!this.serialText.endsWith('BL\r')) return;
    // The port goes once the line is in, as the board drops it to switch.
    this.clock.setTimer(() => this.unplug('serial'), FRAME_MS);
    this.clock.setTimer(() => this.plug('bootloader'), SWITCH_MS);
  }

  // The board's answer to one report: bytes, false for none, null once it is gone.
  boardReport(data) {
    this.board.HEAPU8.set(data, this.buffer);
    if (this.board._orv_board_write(this.buffer) !== 1) return null;
    if (this.reports.length === this.options.vanishAt) {
      this.clock.setTimer(() => this.unplug('bootloader'), VANISH_MS);
      return false;
    }
    if (this.options.silent || (this.options.vanishAt >= 0 && this.reports.length > this.options.vanishAt)) return false;
    if (this.board._orv_board_read(this.buffer, ANSWER_WAIT_MS) !== 1) return false;
    return this.board.HEAPU8.slice(this.buffer, this.buffer + 64);
  }

  // The bootloader module alone does not tell its Reset: the host closing
  // its session stands in for it, and the board comes back as its serial port.
  bootloaderClosed() {
    if (!this.options.restarts) return;
    this.unplug('bootloader');
    this.clock.setTimer(() => this.plug('serial'), SWITCH_MS);
  }
}
