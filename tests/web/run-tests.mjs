// The web page in Debian's headless Chromium, driven by playwright-core:
//   node run-tests.mjs --modules DIR --out DIR [--chromium /usr/bin/chromium]
// DIR of --modules holds node_modules (npm ci of this folder's lock); --out
// receives the screenshots. The page is served from app/web on a loopback
// port; the core, the USB devices and the board are the fakes beside this file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageRoot = path.resolve(here, '../../app/web');
const { values: args } = parseArgs({
  options: {
    modules: { type: 'string', default: here },
    out: { type: 'string', default: path.join(here, 'out') },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    board: { type: 'string' },     // orv_web_board.js, the simulated board's module (its .wasm beside it)
    driver: { type: 'string' },    // orv_web_async_core.js, a flash over a script's HID transport
    bundled: { type: 'string' },   // the bundled firmware's .hex
  },
});
// Exit 77: CTest's skipped, with the reason.
function skip(reason) {
  console.log(`skipped: ${reason}`);
  process.exit(77);
}
if (Number(process.versions.node.split('.')[0]) < 20) skip(`playwright-core needs node 20 or later, this is ${process.version}`);
if (!fs.existsSync(args.chromium)) skip(`no Chromium at ${args.chromium} (tools/deps.sh web installs Debian's)`);
const modules = path.resolve(args.modules);
if (!fs.existsSync(path.join(modules, 'node_modules', 'playwright-core'))) {
  skip(`no node_modules/playwright-core in ${modules}: run node tests/web/setup.mjs ${modules}`);
}
for (const name of ['board', 'driver', 'bundled']) {
  if (!args[name] || !fs.existsSync(args[name])) {
    console.error(`--${name} must name an existing file (got ${args[name]})`);
    process.exit(2);
  }
}
const { chromium } = createRequire(path.join(modules, 'package.json'))('playwright-core');
fs.mkdirSync(args.out, { recursive: true });

const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.mjs': 'text/javascript', '.wasm': 'application/wasm' };

// A module built by emscripten, as an init script: its loader, its factory
// made global (Playwright runs an init script inside a function of its own),
// and its .wasm in base64 under `wasmGlobal`, so that a page needs no request
// for it.
function moduleScript(js, factory, wasmGlobal) {
  const wasm = fs.readFileSync(js.replace(/\.js$/, '.wasm')).toString('base64');
  return `${fs.readFileSync(js, 'utf8')}\nglobalThis.${factory} = ${factory};\nglobalThis.${wasmGlobal} = ${JSON.stringify(wasm)};\n`;
}
const boardModule = moduleScript(args.board, 'createOrvBoard', 'orvBoardWasm');
const driverModule = moduleScript(args.driver, 'createOrvAsyncCore', 'orvDriverWasm');
const bundledHex = fs.readFileSync(args.bundled, 'utf8');

// Only the page's own folder, nothing above it, and an empty page for the
// board's own cases.
function serve(root) {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://localhost').pathname);
    if (name === '/__blank.html') {
      res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>board</title>');
      return;
    }
    const file = path.join(root, name.endsWith('/') ? `${name}index.html` : name);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

let server;
let browser;
let origin;

before(async () => {
  server = await serve(pageRoot);
  origin = `http://localhost:${server.address().port}`;
  browser = await chromium.launch({ executablePath: args.chromium, headless: true });
});

after(async () => {
  await browser?.close();
  server?.close();
});

const fixture = (name) => ({ path: path.join(here, name) });

// A fresh context (its own grants and storage) with the page loaded and
// ready. Options: usb (fake-usb's setup), core (fake-core's setup, or false
// for no core), board (test-board's setup), remove (navigator APIs to delete).
async function openPage({ usb = {}, core = {}, board = {}, remove = [] } = {}) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript((s) => { globalThis.orvFakeUsbSetup = s.usb; globalThis.orvFakeCoreSetup = s.core; globalThis.orvTestBoardSetup = s.board; },
    { usb, core, board });
  await page.addInitScript(fixture('fake-usb.js'));
  await page.addInitScript(fixture('test-board.js'));
  if (core !== false) await page.addInitScript(fixture('fake-core.js'));
  if (remove.length) await page.addInitScript((names) => { for (const n of names) delete Navigator.prototype[n]; }, remove);
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => document.body.dataset.ready);
  return { page, context, errors };
}

const text = (page, selector) => page.locator(selector).innerText();
const logLines = async (page) => (await page.locator('#log').inputValue()).split('\n').filter(Boolean);
const calls = (page) => page.evaluate(() => orvFakeUsb.calls);
const coreOps = async (page) => (await page.evaluate(() => orvFakeCore.calls)).map((c) => c.op).filter((op) => op !== 'check');
const coreCall = async (page, op) => (await page.evaluate(() => orvFakeCore.calls)).find((c) => c.op === op);
const count = (list, name) => list.filter((c) => c === name).length;
const shot = (page, name) => page.screenshot({ path: path.join(args.out, name), fullPage: true });
const waitForLog = (page, line) => page.waitForFunction(
  (l) => document.getElementById('log').value.split('\n').includes(l), line);
// Whether leaving the page now would be questioned.
const leaveQuestioned = (page) => page.evaluate(() => {
  const e = new Event('beforeunload', { cancelable: true });
  window.dispatchEvent(e);
  return e.defaultPrevented;
});

describe('loading', () => {
  test('the page shows the bundled firmware and the board state, with no script error', async () => {
    const { page, context, errors } = await openPage();
    assert.equal(await page.title(), 'Halvorine Tessivar "ORV" Firmware Updater');
    assert.equal(await text(page, '#status'), 'No ORV detected. Connect an ORV to update.');
    assert.equal(await text(page, '#firmware-label'), 'Bundled firmware, version 3.1.7');
    assert.equal(await page.locator('#update').isEnabled(), true, 'an ungranted board can only be chosen through the button');
    assert.equal(await text(page, '#hint'), 'If an ORV is connected, press Update Firmware to choose it.');
    assert.equal(await page.locator('#support').isHidden(), true);
    await shot(page, 'page-loaded.png');
    assert.ok(fs.statSync(path.join(args.out, 'page-loaded.png')).size > 1000);
    assert.deepEqual(errors, []);
    await context.close();
  });

  const missing = [
    { remove: ['hid'], says: 'no WebHID', updateEnabled: false, shot: 'no-webhid.png' },
    { remove: ['hid', 'serial'], says: 'no WebHID', updateEnabled: false, shot: 'no-usb-apis.png' },
    { remove: ['serial'], says: 'no Web Serial', updateEnabled: true, shot: 'no-web-serial.png' },
  ];
  for (const c of missing) {
    test(`without navigator.${c.remove.join(' and navigator.')} the page says so and names the programs`, async () => {
      const { page, context, errors } = await openPage({ remove: c.remove });
      const support = await text(page, '#support');
      assert.match(support, new RegExp(c.says));
      assert.match(support, /orv-update/);
      assert.match(support, /orv-updater\.exe/);
      assert.equal(await page.locator('#update').isEnabled(), c.updateEnabled);
      await shot(page, c.shot);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('without its core the page says so and offers no update', async () => {
    const { page, context } = await openPage({ core: false });
    assert.match(await text(page, '#support'), /core \(core\.js, core\.wasm\) did not load/);
    assert.equal(await page.locator('#update').isEnabled(), false);
    assert.equal(await page.locator('#read').isEnabled(), false);
    await context.close();
  });
});

describe('permissions', () => {
  test('the first update asks for each grant once, with its sentence; the next is one click', async () => {
    const { page, context, errors } = await openPage({ usb: { plugged: ['serial'] } });
    await page.click('#update');
    await page.locator('#permission-button').waitFor();
    assert.match(await text(page, '#permission-text'), /bootloader \(USB 04D8:003C\)/);
    await shot(page, 'bootloader-permission.png');
    await page.click('#permission-button');
    await waitForLog(page, 'Success: firmware updated.');
    assert.deepEqual(await coreOps(page), ['enterBootloader', 'update']);

    // The board restarts into its application; the grants are remembered.
    await page.evaluate(() => { orvFakeUsb.unplug('bootloader'); orvFakeUsb.plug('serial'); });
    await page.waitForFunction(() => document.getElementById('status').textContent === 'ORV detected - ready to update.');
    await page.click('#update');
    await page.waitForFunction(() => document.getElementById('log').value.split('Success: firmware updated.').length === 3);
    const made = await calls(page);
    assert.equal(count(made, 'requestPort'), 1);
    assert.equal(count(made, 'requestDevice'), 1);
    assert.equal(await page.locator('#permission').isHidden(), true);
    await shot(page, 'update-done.png');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a board already in its bootloader skips the serial step', async () => {
    // Its serial port granted and listed too, as a board that answers on both would be.
    const { page, context } = await openPage({ usb: { granted: ['bootloader', 'serial'], plugged: ['bootloader', 'serial'] } });
    assert.equal(await text(page, '#status'), 'ORV in bootloader mode - ready.');
    assert.equal(await page.locator('#hint').isHidden(), true);
    await page.click('#update');
    await waitForLog(page, 'Success: firmware updated.');
    const made = await calls(page);
    assert.deepEqual(made.filter((c) => /:serial$|requestPort|requestDevice/.test(c)), []);
    assert.deepEqual(await coreOps(page), ['update']);
    await context.close();
  });

  test('an ungranted board already in its bootloader is offered the bootloader grant when no port is chosen', async () => {
    const { page, context } = await openPage({ usb: { plugged: ['bootloader'], chooser: { serial: 'cancel' } } });
    await page.click('#update');
    await page.locator('#permission-button').waitFor();
    assert.match(await text(page, '#permission-text'), /already in its bootloader/);
    await page.click('#permission-button');
    await waitForLog(page, 'Success: firmware updated.');
    await context.close();
  });

  test('without Web Serial a board in its bootloader is still updated, after its grant', async () => {
    const { page, context, errors } = await openPage({ usb: { plugged: ['bootloader'] }, remove: ['serial'] });
    await page.click('#update');
    await page.locator('#permission-button').waitFor();
    assert.match(await text(page, '#permission-text'), /^Put the ORV into its bootloader/);
    await page.click('#permission-button');
    await waitForLog(page, 'Success: firmware updated.');
    assert.deepEqual(errors, []);
    await context.close();
  });

  const refusals = [
    { name: 'no port chosen and no bootloader allowed', usb: { plugged: ['serial'], chooser: { serial: 'cancel', bootloader: 'cancel' } },
      click: '#permission-button', line: 'No ORV was chosen: nothing was done.', ops: [] },
    { name: 'the bootloader refused after "BL"', usb: { plugged: ['serial'], chooser: { bootloader: 'cancel' } },
      click: '#permission-button', line: 'The bootloader was not allowed: the ORV stays in its bootloader until the next update.',
      ops: ['enterBootloader'] },
    { name: 'Cancel pressed after "BL"', usb: { plugged: ['serial'] }, click: '#permission-cancel',
      line: 'The bootloader was not allowed: the ORV stays in its bootloader until the next update.', ops: ['enterBootloader'] },
  ];
  for (const c of refusals) {
    test(`a refused grant ends the attempt with a line and a usable page: ${c.name}`, async () => {
      const { page, context } = await openPage({ usb: c.usb });
      await page.click('#update');
      await page.locator(c.click).waitFor();
      await page.click(c.click);
      await waitForLog(page, c.line);
      assert.deepEqual(await coreOps(page), c.ops);
      assert.equal(await page.locator('#update').isEnabled(), true);
      assert.equal(await page.locator('#permission').isHidden(), true);
      await context.close();
    });
  }
});

describe('an update', () => {
  const granted = { granted: ['bootloader'], plugged: ['bootloader'] };

  const stages = [
    { holdAt: 'waiting-for-bootloader', guarded: false },
    { holdAt: 'erasing', guarded: true },
    { holdAt: 'writing', guarded: true },
    { holdAt: 'resetting', guarded: true },
    { holdAt: 'waiting-for-restart', guarded: false },
  ];
  for (const c of stages) {
    test(`leaving is questioned only from the erase to the reset: ${c.holdAt}`, async () => {
      const { page, context } = await openPage({ usb: granted, core: { holdAt: c.holdAt } });
      await page.click('#update');
      await page.evaluate((s) => orvFakeCore.reached(s), c.holdAt);
      assert.equal(await leaveQuestioned(page), c.guarded);
      assert.equal(await page.locator('#update').isEnabled(), false);
      if (c.holdAt === 'writing') {
        assert.equal(await page.locator('#bar').evaluate((b) => b.value), 500);
        assert.equal(await text(page, '#stage'), 'Programming...');
        assert.equal(await text(page, '#status'), 'Programming...');
        assert.equal(await text(page, '#bytes'), '8 B of 16 B written');
        assert.equal(await text(page, '#rate'), '2.0 KiB/s');
        assert.equal(await text(page, '#time-left'), '1 min 15 s');
        await shot(page, 'writing.png');
      }
      await page.evaluate(() => orvFakeCore.release());
      await waitForLog(page, 'Success: firmware updated.');
      assert.equal(await leaveQuestioned(page), false);
      assert.equal(await page.locator('#progress').isHidden(), true);
      await context.close();
    });
  }

  test('a board pulled out mid-write ends with the result line, the page usable again', async () => {
    const { page, context } = await openPage({ usb: granted, board: { dropOnReport: 2 } });
    await page.click('#update');
    await waitForLog(page, 'Failed: Flash programming failed');
    assert.ok((await logLines(page)).some((l) => l.startsWith('Flash failed: ')));
    assert.equal(await leaveQuestioned(page), false);
    assert.equal(await page.locator('#update').isEnabled(), true);
    await page.waitForFunction(() => document.getElementById('status').textContent === 'No ORV detected. Connect an ORV to update.');
    await shot(page, 'dropped-mid-write.png');
    await context.close();
  });
});

describe('the firmware source', () => {
  const granted = { granted: ['bootloader'], plugged: ['bootloader'] };

  test('a chosen file that does not parse: label, log, the result line, and no board asked for or touched', async () => {
    const { page, context } = await openPage({ usb: { plugged: ['serial'] } });
    await page.setInputFiles('#file', { name: 'bad.hex', mimeType: 'text/plain', buffer: Buffer.from('not hex\n') });
    assert.equal(await text(page, '#firmware-label'), 'Firmware file: bad.hex');
    await page.click('#update');
    await waitForLog(page, 'Failed: Firmware file could not be parsed');
    const lines = await logLines(page);
    assert.deepEqual(lines.slice(0, 2), ['Selected firmware file: bad.hex', 'Starting firmware update...']);
    assert.ok(lines.some((l) => l.startsWith('Firmware parse failed: ')));
    assert.deepEqual((await calls(page)).filter((c) => /^open|request/.test(c)), []);
    assert.deepEqual(await coreOps(page), []);
    await shot(page, 'parse-error.png');
    await context.close();
  });

  const cases = [
    { name: 'a dropped file', content: ':00000001FF\n', how: 'drop', label: 'Firmware file: dropped.hex' },
    { name: 'an empty file', content: '', how: 'pick', log: 'The selected file is empty or its size could not be read.' },
    { name: 'the bundled firmware chosen again', content: ':00000001FF\n', how: 'pick-then-bundled', label: 'Bundled firmware, version 3.1.7' },
  ];
  for (const c of cases) {
    test(`the update takes what was chosen last: ${c.name}`, async () => {
      const { page, context } = await openPage({ usb: granted });
      if (c.how === 'drop') {
        await page.evaluate((content) => {
          const data = new DataTransfer();
          data.items.add(new File([content], 'dropped.hex'));
          document.getElementById('drop-zone').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
        }, c.content);
      } else {
        await page.setInputFiles('#file', { name: 'picked.hex', mimeType: 'text/plain', buffer: Buffer.from(c.content) });
        if (c.how === 'pick-then-bundled') await page.click('#use-bundled');
      }
      if (c.label) assert.equal(await text(page, '#firmware-label'), c.label);
      await page.click('#update');
      if (c.log) {
        await waitForLog(page, c.log);
        assert.deepEqual(await page.evaluate(() => orvFakeCore.calls), []);
      } else {
        await waitForLog(page, 'Success: firmware updated.');
        const expected = c.how === 'drop' ? c.content : await page.evaluate(() => new TextDecoder().decode(orvCore.bundledFirmware));
        assert.equal((await coreCall(page, 'update')).text, expected);
      }
      await context.close();
    });
  }
});

describe('read-back and verify', () => {
  const granted = { granted: ['bootloader'], plugged: ['bootloader'] };

  test('reading the board downloads its memory as a .hex file', async () => {
    const { page, context } = await openPage({ usb: granted });
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#read')]);
    assert.equal(download.suggestedFilename(), 'orv-board.hex');
    const saved = fs.readFileSync(await download.path(), 'utf8');
    assert.equal(saved, await page.evaluate(() => new TextDecoder().decode(orvCore.bundledFirmware)));
    await waitForLog(page, "Saved the board's memory as orv-board.hex.");
    assert.equal(await leaveQuestioned(page), false);
    await context.close();
  });

  const files = [
    { name: 'the same firmware', same: true, line: 'The board holds this firmware.' },
    { name: 'another firmware', same: false, line: 'Failed: Flash verification failed' },
  ];
  for (const c of files) {
    test(`verifying against a file gives the core's line: ${c.name}`, async () => {
      const { page, context } = await openPage({ usb: granted });
      const content = c.same ? await page.evaluate(() => new TextDecoder().decode(orvCore.bundledFirmware)) : ':00000001FF\n';
      await page.setInputFiles('#verify-file', { name: 'check.hex', mimeType: 'text/plain', buffer: Buffer.from(content) });
      await waitForLog(page, c.line);
      assert.equal((await coreCall(page, 'verify')).text, content);
      await context.close();
    });
  }
});

describe('the fake USB', () => {
  test('behaves as Chromium where the page and the core can tell', async () => {
    const { page, context } = await openPage({ core: false, usb: { plugged: ['serial'] } });
    const seen = await page.evaluate(async () => {
      const out = {};
      out.portsUngranted = (await navigator.serial.getPorts()).length;
      orvFakeUsb.grant('serial');
      const [port] = await navigator.serial.getPorts();
      try { await port.open({}); } catch (e) { out.noBaudRate = e.name; }
      await port.open({ baudRate: 115200 });
      const reader = port.readable.getReader();
      orvFakeUsb.serialData(new TextEncoder().encode('hi'));
      out.read = new TextDecoder().decode((await reader.read()).value);
      const events = [];
      navigator.hid.addEventListener('connect', () => events.push('hid connect'));
      navigator.serial.addEventListener('disconnect', () => events.push('serial disconnect'));
      orvFakeUsb.unplug('serial');
      try { await reader.read(); } catch (e) { out.readAfterUnplug = e.name; }
      orvFakeUsb.plug('bootloader');  // not granted: no event
      await new Promise((r) => setTimeout(r, 20));
      out.devicesUngranted = (await navigator.hid.getDevices()).length;
      orvFakeUsb.grant('bootloader');
      const [device] = await navigator.hid.getDevices();
      try { await device.sendReport(0, new Uint8Array(64)); } catch (e) { out.sendClosed = e.name; }
      await device.open();
      try { await device.sendReport(0, new Uint8Array(65)); } catch (e) { out.send65 = e.name; }
      orvFakeUsb.unplug('bootloader');
      try { await device.sendReport(0, new Uint8Array(64)); } catch (e) { out.sendAfterUnplug = e.name; }
      out.events = events;
      return out;
    });
    assert.deepEqual(seen, {
      portsUngranted: 0, noBaudRate: 'TypeError', read: 'hi',
      readAfterUnplug: 'NetworkError', devicesUngranted: 0, sendClosed: 'InvalidStateError',
      send65: 'NotAllowedError', sendAfterUnplug: 'InvalidStateError', events: ['serial disconnect'],
    });
    await context.close();
  });
});

// ---- The simulated board behind the fake USB

// A page with the fake USB and the simulated board (`board`: sim-board.js's
// setup), and the flash procedure of orv_web_async_core as its host: it
// stands in for the page's core where only the board is under test.
async function openBoard({ usb = {}, board = {} } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript((s) => { globalThis.orvFakeUsbSetup = s.usb; globalThis.orvBoardSetup = s.board; }, { usb, board });
  await page.addInitScript(fixture('fake-usb.js'));
  await page.addInitScript({ content: boardModule });
  await page.addInitScript(fixture('sim-board.js'));
  await page.addInitScript({ content: driverModule });
  await page.addInitScript(() => {
    const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    // The next input report of `device`, or null after `ms`.
    function reportsOf(device) {
      const queued = [];
      let waiter = null;
      device.addEventListener('inputreport', (e) => {
        const report = new Uint8Array(e.data.buffer.slice(e.data.byteOffset, e.data.byteOffset + e.data.byteLength));
        if (waiter) waiter(report);
        else queued.push(report);
      });
      return (ms) => (queued.length ? Promise.resolve(queued.shift()) : new Promise((resolve) => {
        const timer = setTimeout(() => { waiter = null; resolve(null); }, ms);
        waiter = (report) => { clearTimeout(timer); waiter = null; resolve(report); };
      }));
    }
    globalThis.orvDriver = {
      // The first connect event of `api` (navigator.hid or navigator.serial), or null after `ms`.
      connected: (api, ms) => new Promise((resolve) => {
        const timer = setTimeout(() => resolve(null), ms);
        api.addEventListener('connect', (e) => { clearTimeout(timer); resolve(e.device || e.port); }, { once: true });
      }),
      async sendBL(port) {
        await port.open({ baudRate: 9600 });
        const writer = port.writable.getWriter();
        await writer.write(new TextEncoder().encode('BL\r'));
        writer.releaseLock();
        await port.close();
      },
      // The bundled firmware flashed over `device`: { code, error }, code 0 when done.
      async flash(device) {
        const core = await createOrvAsyncCore({ wasmBinary: bytes(globalThis.orvDriverWasm) });
        await device.open();
        core.hid = {
          write: (report) => device.sendReport(0, report).then(() => true, () => false),
          read: reportsOf(device),
        };
        const code = await core.ccall('orv_async_flash_bundled', 'number', [], [], { async: true });
        return { code, error: core.UTF8ToString(core._orv_async_error()) };
      },
    };
  });
  await page.goto(`${origin}/__blank.html`);
  await page.evaluate(() => orvBoard.ready);
  return { page, context, errors };
}

const boardState = (page) => page.evaluate(() => ({
  mode: orvBoard.mode(), serial: orvFakeUsb.isPlugged('serial'), bootloader: orvFakeUsb.isPlugged('bootloader'),
  lines: orvBoard.lines(), boots: orvBoard.boots(), violations: orvBoard.violations(), errors: orvBoard.errors,
}));
const memory = (page) => page.evaluate((hex) => orvBoard.compare(hex), bundledHex);

describe('the simulated board behind the fake USB', () => {
  const quick = { bootloaderDelayMs: 200, bootDelayMs: 200 };

  test('"BL" on its serial port brings up its bootloader; a flash leaves the bundled image; Reset brings the port back', async () => {
    const { page, context, errors } = await openBoard({ usb: { granted: ['serial', 'bootloader'] }, board: quick });
    assert.deepEqual(await boardState(page), {
      mode: 'Application', serial: true, bootloader: false, lines: [], boots: 0, violations: [], errors: [],
    });
    assert.equal((await memory(page)).matches, false, 'a new board holds other firmware');
    const flashed = await page.evaluate(async () => {
      const [port] = await navigator.serial.getPorts();
      const bootloader = orvDriver.connected(navigator.hid, 10000);
      await orvDriver.sendBL(port);
      const device = await bootloader;
      if (!device) return { device: null };
      const back = orvDriver.connected(navigator.serial, 10000);
      const result = await orvDriver.flash(device);
      return { ...result, back: (await back) !== null };
    });
    assert.deepEqual(flashed, { code: 0, error: '', back: true });
    assert.deepEqual(await memory(page), { matches: true, text: 'matches' });
    assert.deepEqual(await boardState(page), {
      mode: 'Application', serial: true, bootloader: false, lines: ['BL'], boots: 1, violations: [], errors: [],
    });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a board pulled out while it is written is gone from both APIs, its memory not the image', async () => {
    const { page, context } = await openBoard({
      usb: { granted: ['bootloader'] }, board: { ...quick, startInBootloader: true, unplugAtPacket: 40 },
    });
    const result = await page.evaluate(async () => {
      const [device] = await navigator.hid.getDevices();
      const lost = new Promise((resolve) => navigator.hid.addEventListener('disconnect', () => resolve(true)));
      const flashed = await orvDriver.flash(device);
      return { ...flashed, lost: await lost, devices: (await navigator.hid.getDevices()).length, ports: (await navigator.serial.getPorts()).length };
    });
    assert.equal(result.code, 1 + 2, `the Program stage fails: ${result.error}`);
    assert.deepEqual({ lost: result.lost, devices: result.devices, ports: result.ports }, { lost: true, devices: 0, ports: 0 });
    const state = await boardState(page);
    assert.equal(state.mode, 'Off');
    assert.equal(await page.evaluate(() => orvBoard.packets()), 41);
    assert.match((await memory(page)).text, /^\d+ bytes differ, the first at 0x/);
    await context.close();
  });

  test('a board that starts in its bootloader shows no serial port', async () => {
    const { page, context } = await openBoard({ usb: { granted: ['serial', 'bootloader'] }, board: { startInBootloader: true } });
    const seen = await page.evaluate(async () => ({
      ports: (await navigator.serial.getPorts()).length, devices: (await navigator.hid.getDevices()).length,
    }));
    assert.deepEqual(seen, { ports: 0, devices: 1 });
    assert.equal((await boardState(page)).mode, 'Bootloader');
    await context.close();
  });

  test('on a manual clock the bootloader appears only once its delay has passed', async () => {
    const { page, context } = await openBoard({ usb: { granted: ['serial'] }, board: { clock: 'manual', bootloaderDelayMs: 900 } });
    await page.evaluate(async () => orvDriver.sendBL((await navigator.serial.getPorts())[0]));
    await page.waitForFunction(() => orvBoard.lines().length === 1);
    const seen = await page.evaluate(async () => {
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      const out = [];
      const look = () => out.push(`${orvBoard.mode()} serial=${orvFakeUsb.isPlugged('serial')} bootloader=${orvFakeUsb.isPlugged('bootloader')}`);
      look();
      await wait(50);
      look();
      orvBoard.advance(890);  // "BL" itself took its bytes' time on the line
      look();
      orvBoard.advance(10);
      look();
      return out;
    });
    assert.deepEqual(seen, [
      'EnteringBootloader serial=false bootloader=false',
      'EnteringBootloader serial=false bootloader=false',
      'EnteringBootloader serial=false bootloader=false',
      'Bootloader serial=false bootloader=true',
    ]);
    await context.close();
  });
});
