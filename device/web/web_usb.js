// The browser's side of DevicesWeb (devices_web.cpp): granted WebHID devices
// and Web Serial ports by their USB ids, their reports and bytes, their
// connect and disconnect events, and the clock. It knows no protocol: the
// C++ decides what to send and how long to wait; every wait here ends at the
// time-out it is given, or at once when the device is gone.
//
// An embedding may hand the module its own browser objects before it starts:
// Module.orvNavigator (navigator.hid, navigator.serial) and Module.orvClock
// ({ now() in ms, setTimer(fn, ms) -> id, clearTimer(id) }), e.g. a fake
// board and virtual time.
mergeInto(LibraryManager.library, {
  $orvUsb__deps: ['$Asyncify'],
  $orvUsb: {
    handles: {},  // handle -> { object: the device or port, its queue, its waiter, gone }
    nextHandle: 1,
    changes: 0,          // connect and disconnect events seen
    changeWaiters: [],
    started: false,

    nav: function() { return Module['orvNavigator'] || globalThis.navigator || {}; },
    clock: function() {
      return Module['orvClock'] || {
        now: () => performance.now(),
        setTimer: (fn, ms) => setTimeout(fn, ms),
        clearTimer: (id) => clearTimeout(id),
      };
    },

    sleep: function(ms) {
      return new Promise((resolve) => orvUsb.clock().setTimer(resolve, ms));
    },

    // Listens once for every device event of both APIs: each one wakes the
    // waits for a change, and a lost device ends its own waits at once.
    start: function() {
      if (orvUsb.started) return;
      orvUsb.started = true;
      const changed = (lost) => {
        if (lost) {
          for (const h of Object.values(orvUsb.handles)) {
            if (h.object === lost) orvUsb.lose(h);
          }
        }
        orvUsb.changes++;
        for (const wake of orvUsb.changeWaiters.splice(0)) wake();
      };
      const nav = orvUsb.nav();
      for (const api of [nav.hid, nav.serial]) {
        if (!api) continue;
        api.addEventListener('connect', () => changed(null));
        api.addEventListener('disconnect', (e) => changed(e.device || e.port || e.target));
      }
    },

    lose: function(h) {
      h.gone = true;
      if (h.wake) h.wake();
    },

    // Resolves with `promise`'s value, or with `fallback` after `ms` or once
    // the handle is lost.
    bounded: function(h, promise, ms, fallback) {
      return new Promise((resolve) => {
        let done = false;
        let timer = null;
        const finish = (value) => {
          if (done) return;
          done = true;
          h.wake = null;
          if (timer !== null) orvUsb.clock().clearTimer(timer);
          resolve(value);
        };
        h.wake = () => finish(fallback);
        timer = orvUsb.clock().setTimer(() => { timer = null; finish(fallback); }, ms);
        promise.then(finish, () => finish(fallback));
      });
    },

    bootloaders: async function(vendorId, productId) {
      const hid = orvUsb.nav().hid;
      if (!hid) return [];
      try {
        return (await hid.getDevices()).filter((d) => d.vendorId === vendorId && d.productId === productId);
      } catch (e) {
        return [];
      }
    },

    ports: async function(vendorId, productId) {
      const serial = orvUsb.nav().serial;
      if (!serial) return [];
      try {
        return (await serial.getPorts()).filter((p) => {
          const info = p.getInfo();
          return info.usbVendorId === vendorId && info.usbProductId === productId;
        });
      } catch (e) {
        return [];
      }
    },

    add: function(object, extra) {
      const handle = orvUsb.nextHandle++;
      orvUsb.handles[handle] = Object.assign({ object: object, queue: [], wake: null, gone: false }, extra);
      return handle;
    },

    // The payload length of the device's output report 0, from its
    // descriptor; 64 where it tells none.
    outputLength: function(device) {
      for (const collection of device.collections || []) {
        for (const report of collection.outputReports || []) {
          if (report.reportId !== 0 || !report.items || !report.items.length) continue;
          const bits = report.items.reduce((sum, item) => sum + item.reportSize * item.reportCount, 0);
          if (bits > 0) return Math.min(64, Math.ceil(bits / 8));
        }
      }
      return 64;
    },
  },

  // ---- Listing: the granted devices that are attached, by their USB ids

  orv_web_count_bootloaders__deps: ['$orvUsb'],
  orv_web_count_bootloaders: function(vendorId, productId) {
    return Asyncify.handleAsync(async () => {
      orvUsb.start();
      return (await orvUsb.bootloaders(vendorId, productId)).length;
    });
  },

  orv_web_count_ports__deps: ['$orvUsb'],
  orv_web_count_ports: function(vendorId, productId) {
    return Asyncify.handleAsync(async () => {
      orvUsb.start();
      return (await orvUsb.ports(vendorId, productId)).length;
    });
  },

  // ---- WebHID

  // The index-th granted bootloader, opened: a handle, or 0.
  orv_web_hid_open__deps: ['$orvUsb'],
  orv_web_hid_open: function(vendorId, productId, index, timeoutMs) {
    return Asyncify.handleAsync(async () => {
      orvUsb.start();
      const device = (await orvUsb.bootloaders(vendorId, productId))[index];
      if (!device) return 0;
      const handle = orvUsb.add(device, { length: orvUsb.outputLength(device) });
      const h = orvUsb.handles[handle];
      const opened = device.opened ? Promise.resolve(true) : device.open().then(() => true);
      if (!(await orvUsb.bounded(h, opened, timeoutMs, false)) || !device.opened) {
        delete orvUsb.handles[handle];
        // An open that completes after its time-out is not left holding the device.
        opened.then(() => device.close(), () => {});
        return 0;
      }
      h.listener = (e) => {
        const bytes = new Uint8Array(e.data.buffer, e.data.byteOffset, e.data.byteLength);
        h.queue.push(bytes.slice(0, 64));
        if (h.arrived) h.arrived();
      };
      device.addEventListener('inputreport', h.listener);
      return handle;
    });
  },

  // Sends 64 bytes at `data` as output report 0 (as many as the device's
  // report holds); 1 when the device took it.
  orv_web_hid_write__deps: ['$orvUsb'],
  orv_web_hid_write: function(handle, data, timeoutMs) {
    return Asyncify.handleAsync(async () => {
      const h = orvUsb.handles[handle];
      if (!h || h.gone) return 0;
      const report = HEAPU8.slice(data, data + h.length);
      return (await orvUsb.bounded(h, h.object.sendReport(0, report).then(() => 1), timeoutMs, 0));
    });
  },

  // The next input report into the 64 bytes at `out` (zero-filled past a
  // shorter one); 0 after timeoutMs or once the device is gone.
  orv_web_hid_read__deps: ['$orvUsb'],
  orv_web_hid_read: function(handle, out, timeoutMs) {
    return Asyncify.handleAsync(async () => {
      const h = orvUsb.handles[handle];
      if (!h) return 0;
      // An input report or the loss of the device ends the wait early.
      if (!h.queue.length && !h.gone) {
        await orvUsb.bounded(h, new Promise((resolve) => { h.arrived = resolve; }), timeoutMs, false);
        h.arrived = null;
      }
      const report = h.queue.shift();
      if (!report) return 0;
      HEAPU8.fill(0, out, out + 64);
      HEAPU8.set(report, out);
      return 1;
    });
  },

  orv_web_hid_close__deps: ['$orvUsb'],
  orv_web_hid_close: function(handle, timeoutMs) {
    return Asyncify.handleAsync(async () => {
      const h = orvUsb.handles[handle];
      if (!h) return;
      delete orvUsb.handles[handle];
      h.object.removeEventListener('inputreport', h.listener);
      if (!h.gone && h.object.opened) await orvUsb.bounded(h, h.object.close(), timeoutMs, undefined);
    });
  },

  // ---- Web Serial

  // The index-th granted board port, opened with these settings, DTR and RTS
  // asserted where the port can set them: a handle, or 0.
  orv_web_serial_open__deps: ['$orvUsb'],
  orv_web_serial_open: function(vendorId, productId, index, baudRate, timeoutMs) {
    return Asyncify.handleAsync(async () => {
      orvUsb.start();
      const port = (await orvUsb.ports(vendorId, productId))[index];
      if (!port) return 0;
      const handle = orvUsb.add(port, {});
      const h = orvUsb.handles[handle];
      const open = (async () => {
        await port.open({ baudRate, dataBits: 8, stopBits: 1, parity: 'none', flowControl: 'none' });
        if (typeof port.setSignals === 'function') {
          try {
            await port.setSignals({ dataTerminalReady: true, requestToSend: true });
          } catch (e) {
            await port.close().catch(() => {});
            return false;
          }
        }
        return true;
      })();
      if (!(await orvUsb.bounded(h, open, timeoutMs, false))) {
        delete orvUsb.handles[handle];
        return 0;
      }
      return handle;
    });
  },

  // Writes `length` bytes at `data`; 1 once the port took them all.
  orv_web_serial_write__deps: ['$orvUsb'],
  orv_web_serial_write: function(handle, data, length, timeoutMs) {
    return Asyncify.handleAsync(async () => {
      const h = orvUsb.handles[handle];
      if (!h || h.gone || !h.object.writable) return 0;
      const bytes = HEAPU8.slice(data, data + length);
      const writer = h.object.writable.getWriter();
      const written = writer.write(bytes).then(() => 1);
      const ok = await orvUsb.bounded(h, written, timeoutMs, 0);
      written.catch(() => {});
      writer.releaseLock();
      return ok;
    });
  },

  // Up to `capacity` received bytes into `out`: their count, 0 when none
  // came within timeoutMs, -1 once the port is gone.
  orv_web_serial_read__deps: ['$orvUsb'],
  orv_web_serial_read: function(handle, out, capacity, timeoutMs) {
    return Asyncify.handleAsync(async () => {
      const h = orvUsb.handles[handle];
      if (!h) return -1;
      if (!h.queue.length && !h.gone && h.object.readable) {
        // One read stays pending across calls: a read cannot be taken back
        // without cancelling the stream.
        if (!h.reader) h.reader = h.object.readable.getReader();
        if (!h.pending) {
          h.pending = h.reader.read().then(({ value, done }) => {
            h.pending = null;
            if (done) h.gone = true;
            else if (value && value.length) h.queue.push(value);
          }, () => { h.pending = null; h.gone = true; });
        }
        await orvUsb.bounded(h, h.pending, timeoutMs, undefined);
      }
      if (!h.queue.length) return h.gone ? -1 : 0;
      let chunk = h.queue.shift();
      if (chunk.length > capacity) {
        h.queue.unshift(chunk.subarray(capacity));
        chunk = chunk.subarray(0, capacity);
      }
      HEAPU8.set(chunk, out);
      return chunk.length;
    });
  },

  // Drops the received bytes not yet read.
  orv_web_serial_discard__deps: ['$orvUsb'],
  orv_web_serial_discard: function(handle) {
    const h = orvUsb.handles[handle];
    if (h) h.queue.length = 0;
  },

  orv_web_serial_close__deps: ['$orvUsb'],
  orv_web_serial_close: function(handle, timeoutMs) {
    return Asyncify.handleAsync(async () => {
      const h = orvUsb.handles[handle];
      if (!h) return;
      delete orvUsb.handles[handle];
      const port = h.object;
      const close = (async () => {
        if (h.reader) {
          await h.reader.cancel().catch(() => {});
          h.reader.releaseLock();
        }
        await port.close();
      })();
      await orvUsb.bounded(h, close.catch(() => {}), timeoutMs, undefined);
    });
  },

  // ---- Events and time

  // The count of device events once it differs from `seen`, or after timeoutMs.
  orv_web_wait_change__deps: ['$orvUsb'],
  orv_web_wait_change: function(seen, timeoutMs) {
    return Asyncify.handleAsync(async () => {
      orvUsb.start();
      if (orvUsb.changes === seen) {
        await orvUsb.bounded({}, new Promise((resolve) => orvUsb.changeWaiters.push(resolve)), timeoutMs);
        orvUsb.changeWaiters.length = 0;
      }
      return orvUsb.changes;
    });
  },

  orv_web_changes__deps: ['$orvUsb'],
  orv_web_changes: function() {
    orvUsb.start();
    return orvUsb.changes;
  },

  orv_web_sleep__deps: ['$orvUsb'],
  orv_web_sleep: function(ms) {
    return Asyncify.handleAsync(() => orvUsb.sleep(ms));
  },

  orv_web_now_ms__deps: ['$orvUsb'],
  orv_web_now_ms: function() {
    return orvUsb.clock().now();
  },
});
