// A fake navigator.hid and navigator.serial for the browser tests, installed
// as an init script before the page's own scripts run. It behaves as
// Chromium's WebHID and Web Serial do where the page and the core can tell:
// grants, choosers that need a user gesture, connect and disconnect events
// for granted devices only, a new device object at each attach, and open
// handles that fail once their device is gone.
//
// A board sits behind it: the simulated board compiled to WebAssembly
// (sim-board.js). The board is `orvFakeUsb.board`, an object with
// any of these methods, each called as the page acts:
//   serialOpened(options)           the port was opened ({ baudRate, ... })
//   serialWritten(bytes)            bytes written to the port (Uint8Array)
//   serialClosed()
//   hidOpened(), hidClosed()
//   hidOutput(reportId, bytes)      one output report (Uint8Array of 64)
// and it acts on the host through:
//   orvFakeUsb.plug(which, announce = true)
//                                   which: 'serial' (04D8:FD92) or 'bootloader' (04D8:003C);
//                                   not announced: attached before the page loaded
//   orvFakeUsb.unplug(which)        open handles of it fail as for a lost device
//   orvFakeUsb.inputReport(bytes)   one input report from the bootloader (64 bytes)
//   orvFakeUsb.serialData(bytes)    bytes from the board on its serial port
// Calls of the board are made on a later task, never inside the page's call,
// as a USB round trip would.
//
// The user's side:
//   orvFakeUsb.grant(which)         a grant remembered from an earlier visit
//   orvFakeUsb.chooser[which]       'pick' (the default) or 'cancel': how the chooser is answered;
//                                   'pick' waits, as a user would, up to 5 s for the device to appear
//   orvFakeUsb.calls                the page's calls, in order: ['requestPort', 'open:serial', ...]
//   orvFakeUsb.held(n)              a promise: report n (counted from 1; one of setup.holdAtReports)
//                                   was sent, and it waits, as on a stalled bus, until orvFakeUsb.release()
//
// Before the page loads, a test sets the first state with an init script of
// its own, run ahead of this one:
//   globalThis.orvFakeUsbSetup = { granted: ['serial'], plugged: ['serial'], chooser: { bootloader: 'cancel' } }
// and installs a board with a script run after it (orvFakeUsb.board = ...).
(() => {
  const setup = globalThis.orvFakeUsbSetup || {};
  const IDS = {
    serial: { vendorId: 0x04d8, productId: 0xfd92 },
    bootloader: { vendorId: 0x04d8, productId: 0x003c },
  };
  const REPORT_BYTES = 64;

  const granted = new Set(setup.granted || []);
  const holds = new Map((setup.holdAtReports || []).map((n) => {
    const hold = {};
    hold.promise = new Promise((resolve) => { hold.reached = resolve; });
    return [n, hold];
  }));
  let releaseHold = null;
  const plugged = new Map();  // which -> the device or port object of this attach
  const fake = {
    board: null,
    chooser: { serial: 'pick', bootloader: 'pick', ...(setup.chooser || {}) },
    calls: [],
    reportsSent: 0,
    held: (n) => holds.get(n).promise,
    release() { if (releaseHold) releaseHold(); },
    grant(which) { granted.add(which); },
    isGranted(which) { return granted.has(which); },
    isPlugged(which) { return plugged.has(which); },
    plug(which, announce = true) { attach(which, announce); },
    unplug(which) { detach(which); },
    inputReport(bytes) {
      const device = plugged.get('bootloader');
      if (device) device._input(bytes);
    },
    serialData(bytes) {
      const port = plugged.get('serial');
      if (port) port._data(bytes);
    },
  };
  globalThis.orvFakeUsb = fake;

  // A task of its own, as a USB round trip would be; not setTimeout, which
  // Chromium clamps to 4 ms once timers nest, and a whole update is some two
  // thousand reports.
  const tasks = [];
  const channel = new MessageChannel();
  channel.port1.onmessage = () => tasks.shift()();
  const later = (fn) => {
    tasks.push(fn);
    channel.port2.postMessage(0);
  };
  const CHOOSER_WAIT_MS = 5000;
  const attachWaiters = [];
  // The device of `which` once it is attached, or null after the chooser's wait.
  function chosen(which) {
    if (fake.chooser[which] === 'cancel') return Promise.resolve(null);
    if (plugged.has(which)) return Promise.resolve(plugged.get(which));
    return new Promise((resolve) => {
      const waiter = { which, resolve };
      attachWaiters.push(waiter);
      setTimeout(() => {
        const i = attachWaiters.indexOf(waiter);
        if (i >= 0) attachWaiters.splice(i, 1);
        resolve(plugged.get(which) || null);
      }, CHOOSER_WAIT_MS);
    });
  }
  const tellBoard = (method, ...args) => later(() => {
    if (fake.board && typeof fake.board[method] === 'function') fake.board[method](...args);
  });
  const domError = (name, message) => new DOMException(message, name);
  const needGesture = () => {
    if (!navigator.userActivation || !navigator.userActivation.isActive) {
      throw domError('SecurityError', 'Must be handling a user gesture to show a permission request.');
    }
  };

  // ---- WebHID

  class FakeHIDDevice extends EventTarget {
    constructor() {
      super();
      this.vendorId = IDS.bootloader.vendorId;
      this.productId = IDS.bootloader.productId;
      this.productName = 'ORV Bootloader';
      this.collections = [{
        usagePage: 0xff00, usage: 0x01,
        inputReports: [{ reportId: 0 }], outputReports: [{ reportId: 0 }], featureReports: [],
      }];
      this.opened = false;
      this._gone = false;
      this.oninputreport = null;
    }

    async open() {
      fake.calls.push('open:bootloader');
      if (this._gone) throw domError('NotFoundError', 'Failed to open the device.');
      if (this.opened) throw domError('InvalidStateError', 'The device is already open.');
      this.opened = true;
      tellBoard('hidOpened');
    }

    async close() {
      fake.calls.push('close:bootloader');
      if (this.opened) tellBoard('hidClosed');
      this.opened = false;
    }

    async forget() {
      granted.delete('bootloader');
      await this.close();
    }

    async sendReport(reportId, data) {
      fake.calls.push('sendReport');
      if (!this.opened) throw domError('InvalidStateError', 'The device must be opened first.');
      const bytes = toBytes(data);
      // The bootloader's reports are 64 bytes, the report id not among them.
      if (bytes.length !== REPORT_BYTES) throw domError('NotAllowedError', 'Failed to write the report.');
      fake.reportsSent += 1;
      const hold = holds.get(fake.reportsSent);
      if (hold) {
        hold.reached();
        await new Promise((resolve) => { releaseHold = resolve; });
      }
      await new Promise(later);
      if (this._gone) throw domError('NetworkError', 'Failed to write the report.');
      tellBoard('hidOutput', reportId, bytes);
    }

    async sendFeatureReport() { throw domError('NotAllowedError', 'Failed to write the feature report.'); }
    async receiveFeatureReport() { throw domError('NotAllowedError', 'Failed to receive the feature report.'); }

    _input(bytes) {
      if (!this.opened) return;  // a closed device delivers nothing
      const copy = toBytes(bytes);
      const event = new Event('inputreport');
      event.device = this;
      event.reportId = 0;
      event.data = new DataView(copy.buffer, copy.byteOffset, copy.byteLength);
      this.dispatchEvent(event);
      if (typeof this.oninputreport === 'function') this.oninputreport(event);
    }

    _lose() {
      this._gone = true;
      this.opened = false;
    }
  }

  class FakeHID extends EventTarget {
    async getDevices() {
      fake.calls.push('getDevices');
      const device = plugged.get('bootloader');
      return device && granted.has('bootloader') ? [device] : [];
    }

    async requestDevice(options) {
      fake.calls.push('requestDevice');
      if (!options || !Array.isArray(options.filters)) throw new TypeError("Failed to execute 'requestDevice': 1 argument required.");
      needGesture();
      const device = await chosen('bootloader');
      if (!device || !matchesHid(options.filters, device)) return [];
      granted.add('bootloader');
      return [device];
    }
  }

  function matchesHid(filters, device) {
    if (filters.length === 0) return true;
    return filters.some((f) => (f.vendorId === undefined || f.vendorId === device.vendorId)
      && (f.productId === undefined || f.productId === device.productId));
  }

  // ---- Web Serial

  class FakeSerialPort extends EventTarget {
    constructor() {
      super();
      this.readable = null;
      this.writable = null;
      this.connected = true;
      this._gone = false;
      this._reader = null;  // the readable stream's controller while open
    }

    getInfo() { return { usbVendorId: IDS.serial.vendorId, usbProductId: IDS.serial.productId }; }

    async open(options) {
      fake.calls.push('open:serial');
      if (!options || typeof options.baudRate !== 'number' || options.baudRate <= 0) {
        throw new TypeError("Failed to execute 'open' on 'SerialPort': Requested baud rate must be greater than zero.");
      }
      if (this._gone) throw domError('NetworkError', 'Failed to open serial port.');
      if (this.readable || this.writable) throw domError('InvalidStateError', 'The port is already open.');
      const port = this;
      this.readable = new ReadableStream({
        start(controller) { port._reader = controller; },
      });
      this.writable = new WritableStream({
        async write(chunk) {
          await new Promise(later);
          if (port._gone) throw domError('NetworkError', 'The device has been lost.');
          tellBoard('serialWritten', toBytes(chunk));
        },
      });
      tellBoard('serialOpened', { ...options });
    }

    async close() {
      fake.calls.push('close:serial');
      if (this.readable && this.readable.locked) throw domError('InvalidStateError', 'The port has locked streams.');
      if (this.writable && this.writable.locked) throw domError('InvalidStateError', 'The port has locked streams.');
      const wasOpen = this.readable !== null;
      this.readable = null;
      this.writable = null;
      this._reader = null;
      if (wasOpen) tellBoard('serialClosed');
    }

    async forget() {
      granted.delete('serial');
    }

    _data(bytes) {
      if (this._reader) this._reader.enqueue(toBytes(bytes));
    }

    _lose() {
      this._gone = true;
      this.connected = false;
      if (this._reader) this._reader.error(domError('NetworkError', 'The device has been lost.'));
      this._reader = null;
    }
  }

  class FakeSerial extends EventTarget {
    async getPorts() {
      fake.calls.push('getPorts');
      const port = plugged.get('serial');
      return port && granted.has('serial') ? [port] : [];
    }

    async requestPort(options) {
      fake.calls.push('requestPort');
      needGesture();
      const port = await chosen('serial');
      const filters = (options && options.filters) || [];
      const matches = port && (filters.length === 0 || filters.some((f) => (
        (f.usbVendorId === undefined || f.usbVendorId === IDS.serial.vendorId)
        && (f.usbProductId === undefined || f.usbProductId === IDS.serial.productId))));
      if (!matches) throw domError('NotFoundError', 'No port selected by the user.');
      granted.add('serial');
      return port;
    }
  }

  function toBytes(data) {
    if (data instanceof Uint8Array) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
    if (data instanceof ArrayBuffer) return new Uint8Array(data.slice(0));
    if (Array.isArray(data)) return Uint8Array.from(data);
    throw new TypeError('Expected bytes.');
  }

  const hid = new FakeHID();
  const serial = new FakeSerial();

  function connectionEvent(type, key, value) {
    const event = new Event(type);
    event[key] = value;
    return event;
  }

  // A device attached before the page loaded is listed but not announced.
  function attach(which, announce = true) {
    if (plugged.has(which)) return;
    const object = which === 'bootloader' ? new FakeHIDDevice() : new FakeSerialPort();
    plugged.set(which, object);
    for (const waiter of attachWaiters.filter((w) => w.which === which)) {
      attachWaiters.splice(attachWaiters.indexOf(waiter), 1);
      waiter.resolve(object);
    }
    if (!announce || !granted.has(which)) return;  // the page hears only of devices it may use
    later(() => {
      if (which === 'bootloader') hid.dispatchEvent(connectionEvent('connect', 'device', object));
      else serial.dispatchEvent(connectionEvent('connect', 'port', object));
    });
  }

  function detach(which) {
    const object = plugged.get(which);
    if (!object) return;
    plugged.delete(which);
    object._lose();
    if (!granted.has(which)) return;
    later(() => {
      if (which === 'bootloader') {
        hid.dispatchEvent(connectionEvent('disconnect', 'device', object));
      } else {
        object.dispatchEvent(new Event('disconnect'));
        serial.dispatchEvent(connectionEvent('disconnect', 'port', object));
      }
    });
  }

  Object.defineProperty(Navigator.prototype, 'hid', { configurable: true, get: () => hid });
  Object.defineProperty(Navigator.prototype, 'serial', { configurable: true, get: () => serial });
  for (const which of setup.plugged || []) attach(which, false);
})();
