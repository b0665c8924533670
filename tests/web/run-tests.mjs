// The web page in Debian's headless Chromium, driven by playwright-core:
//   node run-tests.mjs --modules DIR --out DIR [--page DIR --board FILE --bundled FILE --chromium FILE]
// --modules holds node_modules (npm ci of this folder's lock); --out receives
// the screenshots; --page is the page's folder as built (its core included),
// served on a loopback port; --board is the simulated board's module
// (orv_web_board.js, its .wasm beside it), which stands behind the fake USB
// (fake-usb.js, sim-board.js); --bundled is the bundled firmware's .hex.
// Those three default to build/wasm (cmake --preset wasm && cmake --build
// --preset wasm) and firmware/bundled/.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
// Without --page, --board and --bundled: the wasm preset's build and the repository's firmware.
const root = path.resolve(here, '../..');
const wasmBuild = path.join(root, 'build', 'wasm');
const bundledDir = path.join(root, 'firmware', 'bundled');
const bundledDefault = fs.readdirSync(bundledDir).filter((f) => f.endsWith('.hex')).map((f) => path.join(bundledDir, f));
const { values: args } = parseArgs({
  options: {
    modules: { type: 'string', default: here },
    out: { type: 'string', default: path.join(here, 'out') },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    page: { type: 'string', default: path.join(wasmBuild, 'app', 'web', 'page') },
    board: { type: 'string', default: path.join(wasmBuild, 'sim', 'web', 'orv_web_board.js') },
    bundled: { type: 'string', default: bundledDefault.length === 1 ? bundledDefault[0] : undefined },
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
for (const name of ['page', 'board', 'bundled']) {
  if (!args[name] || !fs.existsSync(args[name])) {
    console.error(`--${name} must name an existing file or folder (got ${args[name]})`);
    process.exit(2);
  }
}
const pageRoot = path.resolve(args.page);
if (!fs.existsSync(path.join(pageRoot, 'core.js'))) {
  console.error(`${pageRoot} has no core.js: build the wasm preset first`);
  process.exit(2);
}
const { chromium } = createRequire(path.join(modules, 'package.json'))('playwright-core');
fs.mkdirSync(args.out, { recursive: true });

// A module built by emscripten, as an init script: its loader, its factory
// made global (Playwright runs an init script inside a function of its own),
// and its .wasm in base64 under `wasmGlobal`, so that a page needs no request
// for it.
function moduleScript(js, factory, wasmGlobal) {
  const wasm = fs.readFileSync(js.replace(/\.js$/, '.wasm')).toString('base64');
  return `${fs.readFileSync(js, 'utf8')}\nglobalThis.${factory} = ${factory};\nglobalThis.${wasmGlobal} = ${JSON.stringify(wasm)};\n`;
}
const boardModule = moduleScript(args.board, 'createOrvBoard', 'orvBoardWasm');
const bundledHex = fs.readFileSync(args.bundled, 'utf8');
// The bundled firmware is named after its version: orv_app_VERSION.hex.
const bundledLabel = `Bundled firmware, version ${path.basename(args.bundled).replace(/^orv_app_|\.hex$/g, '')}`;

const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.mjs': 'text/javascript', '.wasm': 'application/wasm' };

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

// Cases of a group run side by side, each in its own context: most of their
// time is spent in the core's bounded waits.
const CASES_AT_ONCE = 4;

// The board's delays, shorter than its own where a case is not about them.
const QUICK = { bootloaderDelayMs: 300, bootDelayMs: 300 };

// A fresh context (its own grants and storage) with the fake USB, the
// simulated board behind it, and `url` loaded. Options: usb (fake-usb's
// setup), board (sim-board's setup; QUICK unless given), remembered (an
// earlier visit was granted both devices), remove (navigator APIs to delete),
// noCore (the core's files cannot be fetched), clock (the page's clock is
// Playwright's, which a case may move on; it runs as real time until then).
async function openContext(url, { usb = {}, board = QUICK, remembered = false, remove = [], noCore = false, clock = false } = {}) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  if (clock) await page.clock.install();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  if (remembered) usb = { ...usb, granted: ['serial', 'bootloader'] };
  await page.addInitScript((s) => {
    globalThis.orvFakeUsbSetup = s.usb;
    globalThis.orvBoardSetup = s.board;
    // The page's own note of the bootloader's grant, which it cannot see while the board runs its application.
    if (s.remembered) localStorage.setItem('orv.bootloaderGranted', '1');
  }, { usb, board, remembered });
  await page.addInitScript(fixture('fake-usb.js'));
  await page.addInitScript({ content: boardModule });
  await page.addInitScript(fixture('sim-board.js'));
  // Where a browser has no such API the page must not find the fake's either.
  if (remove.length) await page.addInitScript((names) => { for (const n of names) delete Navigator.prototype[n]; }, remove);
  if (noCore) await page.route(/\/(core\.js|orv-core\.(js|wasm))$/, (route) => route.fulfill({ status: 404 }));
  await page.goto(`${origin}${url}`);
  await page.evaluate(() => orvBoard.ready);
  return { page, context, errors };
}

// The page, loaded and ready.
async function openPage(options = {}) {
  const opened = await openContext('/', options);
  await opened.page.waitForFunction(() => document.body.dataset.ready);
  return opened;
}

const text = (page, selector) => page.locator(selector).innerText();
const logLines = async (page) => (await page.locator('#log').inputValue()).split('\n').filter(Boolean);
const calls = (page) => page.evaluate(() => orvFakeUsb.calls);
const count = (list, name) => list.filter((c) => c === name).length;
const shot = (page, name) => page.screenshot({ path: path.join(args.out, name), fullPage: true });
const waitForLog = (page, line, times = 1) => page.waitForFunction(
  ([l, n]) => document.getElementById('log').value.split('\n').filter((x) => x === l).length >= n, [line, times]);
const waitForStatus = (page, status) => page.waitForFunction((s) => document.getElementById('status').textContent === s, status);
// The board back in its application with its serial port attached.
const waitForApplication = (page) => page.waitForFunction(() => orvBoard.mode() === 'Application' && orvFakeUsb.isPlugged('serial'));
// Whether leaving the page now would be questioned.
const leaveQuestioned = (page) => page.evaluate(() => {
  const e = new Event('beforeunload', { cancelable: true });
  window.dispatchEvent(e);
  return e.defaultPrevented;
});
const board = (page) => page.evaluate(() => ({
  mode: orvBoard.mode(), lines: orvBoard.lines(), packets: orvBoard.packets(), boots: orvBoard.boots(),
  violations: orvBoard.violations(), errors: orvBoard.errors,
}));
const memory = (page, hex = bundledHex) => page.evaluate((h) => orvBoard.compare(h), hex);
// The core's waits are long (10 s for the bootloader, 5 s for the restart):
// where a case runs into one, it opens its page with `clock` and moves the
// page's clock on in the core's pause steps until `line` is logged.
async function forwardUntilLogged(page, line, pageMs = 20000) {
  for (let t = 0; t <= pageMs; t += 200) {
    if ((await logLines(page)).includes(line)) return;
    await page.clock.fastForward(200);
  }
  assert.fail(`"${line}" not logged within ${pageMs} ms of the page's time:\n${(await logLines(page)).join('\n')}`);
}
const SUCCESS = 'Success: firmware updated.';
const NO_BOARD = 'No ORV detected. Connect an ORV to update.';
const RESTARTING = 'Firmware updated. The device may still be restarting.';
// One small data record in program memory (which starts at 0x1000).
const SMALL_HEX = ':020000040000FA\n:10100000000102030405060708090A0B0C0D0E0F68\n:00000001FF\n';

describe('loading', { concurrency: CASES_AT_ONCE }, () => {
  test('the page shows the bundled firmware and the board state, with no script error', async () => {
    const { page, context, errors } = await openPage({ usb: { granted: [] } });
    assert.equal(await page.title(), 'Halvorine Tessivar "ORV" Firmware Updater');
    assert.equal(await text(page, '#status'), NO_BOARD);
    assert.equal(await text(page, '#firmware-label'), bundledLabel);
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
    const { page, context } = await openPage({ noCore: true });
    assert.match(await text(page, '#support'), /core \(core\.js, core\.wasm\) did not load/);
    assert.equal(await page.locator('#update').isEnabled(), false);
    assert.equal(await page.locator('#read').isEnabled(), false);
    await context.close();
  });
});

describe('a whole update', { concurrency: CASES_AT_ONCE }, () => {
  test('the first asks for each grant once, with its sentence; the board holds the bundled image byte for byte; the next is one click', async () => {
    // The board's own delays: "BL" to bootloader, Reset to serial port.
    const { page, context, errors } = await openPage({ board: {} });
    assert.equal((await memory(page)).matches, false, 'a new board holds other firmware');
    await page.click('#update');
    await page.locator('#permission-button').waitFor();
    assert.match(await text(page, '#permission-text'), /bootloader \(USB 04D8:003C\)/);
    await shot(page, 'bootloader-permission.png');
    await page.click('#permission-button');
    await waitForLog(page, SUCCESS);
    assert.deepEqual(await memory(page), { matches: true, text: 'matches' });
    await shot(page, 'update-done.png');

    // Reset brings the board back on its serial port; the grants are remembered.
    await waitForApplication(page);
    // Seen for the first time now that its port is granted; from now on, as
    // in the window, a run's last status stays while the board is back where it was.
    assert.equal(await text(page, '#status'), 'ORV detected - ready to update.');
    await page.click('#update');
    await waitForLog(page, SUCCESS, 2);
    const made = await calls(page);
    assert.equal(count(made, 'requestPort'), 1);
    assert.equal(count(made, 'requestDevice'), 1);
    assert.equal(await page.locator('#permission').isHidden(), true);
    assert.deepEqual(await memory(page), { matches: true, text: 'matches' });
    const state = await board(page);
    assert.deepEqual(state.lines, ['BL', 'BL']);
    assert.ok(!(await logLines(page)).includes(RESTARTING), 'the board was back within the restart wait');
    assert.deepEqual(state.violations, []);
    assert.deepEqual(state.errors, []);
    await waitForApplication(page);
    assert.equal((await board(page)).boots, 2);
    // The serial port opened as the programs open it: 9600 baud, 8N1.
    const opens = await page.evaluate(() => orvBoard.serialOpens);
    assert.deepEqual(opens.map((o) => [o.baudRate, o.dataBits, o.stopBits, o.parity]), [[9600, 8, 1, 'none'], [9600, 8, 1, 'none']]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('leaving is questioned from the erase until the reset, and only then', async () => {
    const { page, context } = await openPage({ remembered: true });
    await page.evaluate(() => {
      // The stage on screen whenever the page adds or drops its question.
      globalThis.guardSeen = [];
      const stage = () => document.getElementById('stage').dataset.stage;
      const add = window.addEventListener;
      const remove = window.removeEventListener;
      window.addEventListener = function (type, ...rest) {
        if (type === 'beforeunload') guardSeen.push(`on at ${stage()}`);
        return add.call(this, type, ...rest);
      };
      window.removeEventListener = function (type, ...rest) {
        if (type === 'beforeunload') guardSeen.push(`off at ${stage()}`);
        return remove.call(this, type, ...rest);
      };
    });
    assert.equal(await leaveQuestioned(page), false);
    await page.click('#update');
    await waitForLog(page, SUCCESS);
    assert.deepEqual(await page.evaluate(() => guardSeen), ['on at erasing', 'off at waiting-for-restart']);
    // The board is back where it was before the run: as in the window, the run's last status stays.
    await waitForApplication(page);
    await page.evaluate(async () => { await navigator.hid.getDevices(); await navigator.serial.getPorts(); });
    assert.equal(await text(page, '#status'), 'Firmware update complete.');
    assert.equal(await leaveQuestioned(page), false);
    assert.equal(await page.locator('#progress').isHidden(), true);
    await context.close();
  });

  test('mid-write the bar, stage, bytes, rate and time left show the run, and leaving is questioned', async () => {
    // The bus stalls twice while the firmware is written; in the first stall a
    // second passes on the page's clock, so that the rate becomes measurable.
    const { page, context } = await openPage({ remembered: true, usb: { holdAtReports: [100, 300] }, clock: true });
    await page.click('#update');
    await page.evaluate(() => orvFakeUsb.held(100));
    await page.clock.fastForward(1000);
    await page.evaluate(() => orvFakeUsb.release());
    await page.evaluate(() => orvFakeUsb.held(300));
    assert.equal(await leaveQuestioned(page), true);
    assert.equal(await page.locator('#update').isEnabled(), false);
    assert.equal(await page.locator('#stage').evaluate((e) => e.dataset.stage), 'writing');
    assert.equal(await text(page, '#stage'), 'Writing firmware...');
    const bar = await page.locator('#bar').evaluate((b) => b.value);
    assert.ok(bar > 150 && bar < 550, `bar at ${bar} of 1000`);
    assert.match(await text(page, '#bytes'), /^\d+\.\d KiB of 34\.2 KiB written$/);
    assert.match(await text(page, '#rate'), /^(\d+ B|\d+\.\d KiB)\/s$/);
    assert.match(await text(page, '#time-left'), /^\d+ s$|^\d+ min \d\d s$/);
    await shot(page, 'writing.png');
    await page.evaluate(() => orvFakeUsb.release());
    await waitForLog(page, SUCCESS);
    assert.deepEqual(await memory(page), { matches: true, text: 'matches' });
    await context.close();
  });

  test('a board already in its bootloader skips the serial step', async () => {
    const { page, context } = await openPage({ usb: { granted: ['bootloader', 'serial'] }, board: { ...QUICK, startInBootloader: true } });
    assert.equal(await text(page, '#status'), 'ORV in bootloader mode - ready.');
    assert.equal(await page.locator('#hint').isHidden(), true);
    await page.click('#update');
    await waitForLog(page, SUCCESS);
    const made = await calls(page);
    assert.deepEqual(made.filter((c) => /:serial$|requestPort|requestDevice/.test(c)), []);
    assert.deepEqual((await board(page)).lines, []);
    assert.deepEqual(await memory(page), { matches: true, text: 'matches' });
    await shot(page, 'bootloader-already.png');
    await context.close();
  });

  test('a board pulled out mid-write ends with the programs\' result line, the page usable again', async () => {
    const { page, context } = await openPage({ remembered: true, board: { ...QUICK, unplugAtPacket: 40 } });
    await page.click('#update');
    await waitForLog(page, 'Failed: Flash programming failed');
    assert.ok((await logLines(page)).some((l) => l.startsWith('Flash failed: ')), (await logLines(page)).join('\n'));
    assert.equal(await leaveQuestioned(page), false);
    assert.equal(await page.locator('#update').isEnabled(), true);
    await waitForStatus(page, NO_BOARD);
    assert.equal((await board(page)).mode, 'Off');
    assert.equal((await memory(page)).matches, false);
    await shot(page, 'dropped-mid-write.png');
    await context.close();
  });
});

describe('a board that does not do its part', { concurrency: CASES_AT_ONCE }, () => {
  const cases = [
    { name: 'it ignores "BL"', fault: 'ignoresBl', mode: 'Application',
      lines: ['Bootloader device did not appear.', 'Failed: Bootloader device did not appear',
        'The browser may no longer allow the bootloader: press the button again to allow it.'] },
    { name: 'its bootloader never appears', fault: 'bootloaderNeverAppears', mode: 'Off',
      lines: ['Bootloader device did not appear.', 'Failed: Bootloader device did not appear',
        'The browser may no longer allow the bootloader: press the button again to allow it.'] },
    { name: 'it stays away after the reset', fault: 'staysAwayAfterReset', mode: 'Off', flashed: true,
      lines: [RESTARTING, SUCCESS] },
    // Written and verified, but never said to be a success: it runs no firmware.
    { name: 'it loses its resets and stays in its bootloader', fault: 'losesResets', mode: 'Bootloader', flashed: true,
      lines: ['Failed: the firmware is written and verified, but the board did not restart and stays in its '
        + 'bootloader; unplug it and plug it in again to start its firmware'] },
  ];
  for (const c of cases) {
    test(`the run ends within its bounded wait with the programs' lines: ${c.name}`, async () => {
      const { page, context } = await openPage({ remembered: true, board: { ...QUICK, [c.fault]: true }, clock: true });
      await page.click('#update');
      await forwardUntilLogged(page, c.lines.at(-1));
      const lines = await logLines(page);
      assert.deepEqual(lines.slice(-c.lines.length), c.lines);
      assert.equal(await page.locator('#update').isEnabled(), true);
      assert.equal(await leaveQuestioned(page), false);
      const state = await board(page);
      assert.equal(state.mode, c.mode);
      assert.deepEqual(state.lines, ['BL']);
      assert.equal((await memory(page)).matches, Boolean(c.flashed));
      // The next update asks for the bootloader again where it was not found.
      assert.equal(await page.evaluate(() => localStorage.getItem('orv.bootloaderGranted')), c.flashed ? '1' : null);
      await context.close();
    });
  }
});

describe('permissions', { concurrency: CASES_AT_ONCE }, () => {
  test('an ungranted board already in its bootloader is offered the bootloader grant when no port is chosen', async () => {
    const { page, context } = await openPage({ usb: { chooser: { serial: 'cancel' } }, board: { ...QUICK, startInBootloader: true }, clock: true });
    await page.click('#update');
    await page.locator('#permission-button').waitFor();
    assert.match(await text(page, '#permission-text'), /already in its bootloader/);
    await page.click('#permission-button');
    await forwardUntilLogged(page, SUCCESS);
    assert.deepEqual(await memory(page), { matches: true, text: 'matches' });
    // Back in its application on a port the page may not see: the restart wait ends bounded.
    assert.ok((await logLines(page)).includes(RESTARTING));
    await context.close();
  });

  test('without Web Serial a board in its bootloader is still updated, after its grant', async () => {
    const { page, context, errors } = await openPage({ remove: ['serial'], board: { ...QUICK, startInBootloader: true }, clock: true });
    await page.click('#update');
    await page.locator('#permission-button').waitFor();
    assert.match(await text(page, '#permission-text'), /^Put the ORV into its bootloader/);
    await page.click('#permission-button');
    await forwardUntilLogged(page, SUCCESS);
    assert.ok((await logLines(page)).includes(RESTARTING), 'without Web Serial the restart cannot be seen');
    assert.deepEqual(errors, []);
    await context.close();
  });

  const refusals = [
    { name: 'no port chosen and no bootloader allowed', usb: { chooser: { serial: 'cancel', bootloader: 'cancel' } },
      click: '#permission-button', line: 'No ORV was chosen: nothing was done.', lines: [], mode: 'Application' },
    { name: 'the bootloader refused after "BL"', usb: { chooser: { bootloader: 'cancel' } }, click: '#permission-button',
      line: 'The bootloader was not allowed: the ORV stays in its bootloader until the next update.', lines: ['BL'], mode: 'Bootloader' },
    { name: 'Cancel pressed after "BL"', usb: {}, click: '#permission-cancel',
      line: 'The bootloader was not allowed: the ORV stays in its bootloader until the next update.', lines: ['BL'], mode: 'Bootloader' },
  ];
  for (const c of refusals) {
    test(`a refused grant ends the attempt with a line and a usable page: ${c.name}`, async () => {
      const { page, context } = await openPage({ usb: c.usb });
      await page.click('#update');
      await page.locator(c.click).waitFor();
      await page.click(c.click);
      await waitForLog(page, c.line);
      assert.equal(await page.locator('#update').isEnabled(), true);
      assert.equal(await page.locator('#permission').isHidden(), true);
      await page.waitForFunction((m) => orvBoard.mode() === m, c.mode);
      const state = await board(page);
      assert.deepEqual(state.lines, c.lines);
      assert.equal(state.packets, 0, 'the bootloader was never written');
      await context.close();
    });
  }
});

describe('the firmware source', { concurrency: CASES_AT_ONCE }, () => {
  test('a chosen file that does not parse is refused before any chooser or "BL": label, log, the result line', async () => {
    const { page, context } = await openPage();
    await page.setInputFiles('#file', { name: 'bad.hex', mimeType: 'text/plain', buffer: Buffer.from('not hex\n') });
    assert.equal(await text(page, '#firmware-label'), 'Firmware file: bad.hex');
    await page.click('#update');
    await waitForLog(page, 'Failed: Firmware file could not be parsed');
    const lines = await logLines(page);
    assert.deepEqual(lines.slice(0, 2), ['Selected firmware file: bad.hex', 'Starting firmware update...']);
    assert.ok(lines.some((l) => l.startsWith('Firmware parse failed: ')), lines.join('\n'));
    assert.deepEqual((await calls(page)).filter((c) => /^open|request/.test(c)), []);
    assert.deepEqual(await board(page), { mode: 'Application', lines: [], packets: 0, boots: 0, violations: [], errors: [] });
    await shot(page, 'parse-error.png');
    await context.close();
  });

  const cases = [
    { name: 'a dropped file', content: SMALL_HEX, how: 'drop', label: 'Firmware file: dropped.hex' },
    { name: 'a picked file', content: SMALL_HEX, how: 'pick', label: 'Firmware file: picked.hex' },
    { name: 'an empty file', content: '', how: 'pick', log: 'The selected file is empty or its size could not be read.' },
    { name: 'the bundled firmware chosen again', content: SMALL_HEX, how: 'pick-then-bundled', label: bundledLabel },
  ];
  for (const c of cases) {
    test(`the update takes what was chosen last: ${c.name}`, async () => {
      const { page, context } = await openPage({ remembered: true });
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
        assert.deepEqual((await board(page)).lines, []);
        return context.close();
      }
      await waitForLog(page, SUCCESS);
      const expected = c.how === 'pick-then-bundled' ? bundledHex : c.content;
      assert.deepEqual(await memory(page, expected), { matches: true, text: 'matches' });
      await context.close();
    });
  }
});

describe('read-back and verify', { concurrency: CASES_AT_ONCE }, () => {
  const inBootloader = { usb: { granted: ['serial', 'bootloader'] }, board: { ...QUICK, startInBootloader: true } };

  test('reading the board downloads its whole memory as a .hex file', async () => {
    const { page, context } = await openPage(inBootloader);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#read')]);
    assert.equal(download.suggestedFilename(), 'orv-board.hex');
    const saved = fs.readFileSync(await download.path(), 'utf8');
    await waitForLog(page, 'Success: board read.');
    assert.deepEqual((await logLines(page)).slice(-2), ["Saved the board's memory as orv-board.hex.", 'Success: board read.']);
    // What the board holds (not the bundled image: it was never written).
    assert.deepEqual(await memory(page, saved), { matches: true, text: 'matches' });
    assert.equal((await memory(page)).matches, false);
    assert.equal(await leaveQuestioned(page), false);
    await context.close();
  });

  const files = [
    { name: 'the firmware it holds', content: bundledHex,
      lines: ['The board holds the firmware.', 'Success: the board holds the firmware.'] },
    { name: 'another firmware', content: SMALL_HEX,
      lines: ['The board differs from the firmware first at 0x00001000.', 'Failed: the board differs from the firmware at 0x00001000'] },
  ];
  for (const c of files) {
    test(`verifying against a file gives the programs' lines, and writes nothing: ${c.name}`, async () => {
      const { page, context } = await openPage({ remembered: true });
      // First an update, so that the board holds the bundled firmware.
      await page.click('#update');
      await waitForLog(page, SUCCESS);
      await waitForApplication(page);
      const packets = (await board(page)).packets;
      await page.setInputFiles('#verify-file', { name: 'check.hex', mimeType: 'text/plain', buffer: Buffer.from(c.content) });
      await waitForLog(page, c.lines[1]);
      const lines = await logLines(page);
      assert.deepEqual(lines.slice(-2), c.lines);
      assert.ok((await board(page)).packets > packets, 'the board was read');
      assert.deepEqual(await memory(page), { matches: true, text: 'matches' });
      await context.close();
    });
  }
});

describe('the fake USB', { concurrency: CASES_AT_ONCE }, () => {
  test('behaves as Chromium where the page and the core can tell', async () => {
    const { page, context } = await openContext('/__blank.html');
    const seen = await page.evaluate(async () => {
      const out = {};
      orvFakeUsb.board = null;  // the fake alone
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

describe('the simulated board behind the fake USB', { concurrency: CASES_AT_ONCE }, () => {
  test('on a manual clock the bootloader appears only once its delay has passed', async () => {
    const { page, context } = await openContext('/__blank.html', { usb: { granted: ['serial'] }, board: { clock: 'manual', bootloaderDelayMs: 900 } });
    await page.evaluate(async () => {
      const [port] = await navigator.serial.getPorts();
      await port.open({ baudRate: 9600 });
      const writer = port.writable.getWriter();
      await writer.write(new TextEncoder().encode('BL\r'));
      writer.releaseLock();
      await port.close();
    });
    await page.waitForFunction(() => orvBoard.lines().length === 1);
    const seen = await page.evaluate(async () => {
      const out = [];
      const look = () => out.push(`${orvBoard.mode()} serial=${orvFakeUsb.isPlugged('serial')} bootloader=${orvFakeUsb.isPlugged('bootloader')}`);
      look();
      await new Promise((r) => setTimeout(r, 50));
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
