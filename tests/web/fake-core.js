// A stand-in for the page's core (app/web/README.md) in the page's own tests,
// until the C++ core is built to WebAssembly: it keeps the core's interface
// and texts, reaches the board through navigator.serial and navigator.hid as
// the core will, and reports a fixed run of stages. It knows nothing of the
// bootloader's protocol: one 64-byte report out and one in stand for the
// whole conversation.
//
// Set up by an init script run before it:
//   globalThis.orvFakeCoreSetup = { holdAt: 'writing' }   // pause the run when it reaches that stage
// and steered through globalThis.orvFakeCore:
//   reached(stage)   a promise: the run has reported that stage
//   release()        go on past the held stage
//   calls            [{ op: 'update', text: '...' }, { op: 'enterBootloader' }, ...]
(() => {
  const setup = globalThis.orvFakeCoreSetup || {};
  const BOARD_SERIAL = { usbVendorId: 0x04d8, usbProductId: 0xfd92 };
  const BOOTLOADER = { vendorId: 0x04d8, productId: 0x003c };
  const RESULT_TEXTS = [
    'OK', 'No ORV device found', 'Failed to enter bootloader', 'Bootloader device did not appear',
    'Failed to open HID bootloader device', 'Flash erase failed', 'Flash programming failed',
    'Flash verification failed', 'Firmware file could not be parsed',
  ];
  const BUNDLED = ':020000040000FA\n:10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n';
  const IMAGE_BYTES = 16;
  const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

  const waiters = new Map();
  let release = null;
  const control = {
    calls: [],
    reached(stage) {
      if (!waiters.has(stage)) {
        let resolve;
        const promise = new Promise((r) => { resolve = r; });
        waiters.set(stage, { promise, resolve });
      }
      return waiters.get(stage).promise;
    },
    release() { if (release) release(); },
  };
  globalThis.orvFakeCore = control;

  async function report(reports, p) {
    reports.progress({ pass: null, bytesDone: 0, bytesTotal: 0, bytesPerSecond: null, secondsLeft: null, ...p });
    control.reached(p.stage);
    waiters.get(p.stage).resolve();
    if (setup.holdAt === p.stage) await new Promise((resolve) => { release = resolve; });
  }

  const outcome = (result, extra = {}) => ({
    result,
    line: result === 0 ? 'Success: firmware updated.' : `Failed: ${RESULT_TEXTS[result] || 'Unknown error'}`,
    ...extra,
  });

  async function boardPort() {
    return (await navigator.serial.getPorts()).find((p) => {
      const info = p.getInfo();
      return info.usbVendorId === BOARD_SERIAL.usbVendorId && info.usbProductId === BOARD_SERIAL.usbProductId;
    });
  }

  async function bootloader() {
    return (await navigator.hid.getDevices()).find(
      (d) => d.vendorId === BOOTLOADER.vendorId && d.productId === BOOTLOADER.productId);
  }

  async function sendBL(reports) {
    const port = navigator.serial ? await boardPort() : undefined;
    if (!port) {
      reports.log('No ORV found.');
      return 1;
    }
    await report(reports, { fraction: 0.02, status: 'Entering bootloader...', stage: 'entering-bootloader' });
    try {
      await port.open({ baudRate: 115200 });
      const writer = port.writable.getWriter();
      await writer.write(new TextEncoder().encode('BL\r'));
      writer.releaseLock();
      await port.close();
    } catch {
      reports.log('Bootloader command failed.');
      return 2;
    }
    return 0;
  }

  // Bounded as the core's own wait, on a short clock.
  async function waitForBootloader() {
    for (let attempt = 0; attempt < 51; ++attempt) {
      const device = await bootloader();
      if (device) return device;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return null;
  }

  // One report out and one back: the stand-in for the bootloader's conversation.
  async function exchange(device) {
    const answer = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no answer')), 2000);
      device.addEventListener('inputreport', (e) => { clearTimeout(timer); resolve(e.data); }, { once: true });
    });
    await device.sendReport(0, new Uint8Array(64));
    return answer;
  }

  async function onBoard(reports, work) {
    let device = await bootloader();
    if (!device) {
      const entered = await sendBL(reports);
      if (entered !== 0) return outcome(entered);
    }
    await report(reports, { fraction: 0.05, status: 'Waiting for bootloader device...', stage: 'waiting-for-bootloader' });
    device = device || await waitForBootloader();
    if (!device) {
      reports.log('Bootloader device did not appear.');
      return outcome(3);
    }
    try {
      await device.open();
    } catch {
      reports.log('Bootloader device did not appear.');
      return outcome(3);
    }
    try {
      await exchange(device);
      return await work(device);
    } catch (e) {
      reports.log(`Flash failed: ${e.message}`);
      return outcome(setup.failureResult || 6);
    } finally {
      await device.close();
    }
  }

  const core = {
    bundledFirmwareVersion: '3.1.7',
    bundledFirmware: new TextEncoder().encode(BUNDLED),
    texts: {
      searching: 'Searching for an ORV...',
      noBoard: 'No ORV detected. Connect an ORV to update.',
      serialReady: 'ORV detected - ready to update.',
      bootloaderReady: 'ORV in bootloader mode - ready.',
      bundledLabel: 'Bundled firmware, version 3.1.7',
      bundledChosen: 'Selected the bundled firmware (version 3.1.7).',
      fileLabel: 'Firmware file: ',
      fileChosen: 'Selected firmware file: ',
      starting: 'Starting firmware update...',
    },

    async enterBootloader(reports) {
      control.calls.push({ op: 'enterBootloader' });
      return outcome(await sendBL(reports));
    },

    async check(bytes, reports) {
      control.calls.push({ op: 'check' });
      await tick();
      if (new TextDecoder().decode(bytes).startsWith(':')) return null;
      reports.log('Firmware parse failed: line 1: a record starts with a colon');
      return outcome(8);
    },

    async update(bytes, reports) {
      const text = new TextDecoder().decode(bytes);
      control.calls.push({ op: 'update', text });
      const refused = await core.check(bytes, reports);
      if (refused) return refused;
      return onBoard(reports, async (device) => {
        await report(reports, { fraction: 0.05, status: 'Erasing flash...', stage: 'erasing' });
        await report(reports, {
          fraction: 0.5, status: 'Programming...', stage: 'writing', pass: 'written',
          bytesDone: IMAGE_BYTES / 2, bytesTotal: IMAGE_BYTES, bytesPerSecond: 2048, secondsLeft: 75,
        });
        await exchange(device);
        await report(reports, {
          fraction: 0.9, status: 'Verifying...', stage: 'verifying', pass: 'verified',
          bytesDone: IMAGE_BYTES, bytesTotal: IMAGE_BYTES, bytesPerSecond: 4096, secondsLeft: 1,
        });
        await report(reports, { fraction: 0.95, status: 'Resetting device...', stage: 'resetting' });
        await report(reports, { fraction: 0.97, status: 'Waiting for the device to restart...', stage: 'waiting-for-restart' });
        await report(reports, { fraction: 1, status: 'Firmware update complete.', stage: 'done' });
        return outcome(0);
      });
    },

    async read(reports) {
      control.calls.push({ op: 'read' });
      return onBoard(reports, async (device) => {
        await report(reports, { fraction: 0.5, status: 'Reading...', stage: 'reading', pass: 'read', bytesDone: 8, bytesTotal: 16 });
        await exchange(device);
        await report(reports, { fraction: 0.95, status: 'Resetting device...', stage: 'resetting' });
        return { result: 0, line: 'Read 16 bytes of program memory.', hex: new TextEncoder().encode(BUNDLED) };
      });
    },

    async verify(bytes, reports) {
      const text = new TextDecoder().decode(bytes);
      control.calls.push({ op: 'verify', text });
      return onBoard(reports, async () => {
        await report(reports, { fraction: 0.5, status: 'Verifying...', stage: 'verifying', pass: 'verified', bytesDone: 8, bytesTotal: 16 });
        await report(reports, { fraction: 0.95, status: 'Resetting device...', stage: 'resetting' });
        return text === BUNDLED
          ? { result: 0, line: 'The board holds this firmware.' }
          : { result: 7, line: 'Failed: Flash verification failed' };
      });
    },
  };

  globalThis.orvCore = core;
})();
