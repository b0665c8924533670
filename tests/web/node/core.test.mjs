// The page's core as the page loads it (core.js over orv-core.wasm), under
// node against the simulated board's bootloader module behind a fake
// navigator, on virtual time: whole runs, their reports and their endings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

import { FakeUsb, VANISH_MS } from './fake-navigator.mjs';

const require = createRequire(import.meta.url);
const pageDir = process.env.ORV_WEB_PAGE;
const boardJs = process.env.ORV_WEB_BOARD;
const bundledHex = fs.readFileSync(process.env.ORV_BUNDLED_HEX);
const loadCore = (await import(pathToFileURL(path.join(pageDir, 'core.js')).href)).default;
const createOrvCore = require(path.join(pageDir, 'orv-core.js'));
const createOrvBoard = require(boardJs);
// This emscripten's loader fetches the .wasm with node's fetch, which takes
// no file path: the tests hand it the bytes.
const coreWasm = fs.readFileSync(path.join(pageDir, 'orv-core.wasm'));
const boardWasm = fs.readFileSync(boardJs.replace(/\.js$/, '.wasm'));

const RESULT = { ok: 0, noDevice: 1, hidOpenFailed: 4, programFailed: 6, parseFailed: 8 };
const STAGES = ['entering-bootloader', 'waiting-for-bootloader', 'querying', 'erasing', 'writing', 'verifying',
  'resetting', 'waiting-for-restart', 'done'];

// The image bytes counted from the records themselves.
function dataRecordBytes(text) {
  let total = 0;
  for (const line of text.toString('latin1').split(/\r?\n/)) {
    if (line.startsWith(':') && line.substr(7, 2) === '00') total += parseInt(line.substr(1, 2), 16);
  }
  return total;
}

function recorder() {
  const seen = { log: [], progress: [] };
  seen.reports = { log: (line) => seen.log.push(line), progress: (p) => seen.progress.push(p) };
  seen.stages = () => seen.progress.map((p) => p.stage).filter((s, i, all) => s !== all[i - 1]);
  return seen;
}

async function setUp(usbOptions) {
  const board = await createOrvBoard({ wasmBinary: boardWasm });
  const usb = new FakeUsb(board, usbOptions);
  const core = await loadCore({ createModule: createOrvCore, wasmBinary: coreWasm, navigator: usb.navigator,
    clock: usb.clock });
  return { board, usb, core };
}

test('the bundled firmware and the texts come from the C++', async () => {
  const { core } = await setUp();
  assert.ok(Buffer.from(core.bundledFirmware).equals(bundledHex));
  assert.match(core.bundledFirmwareVersion, /^\d+\.\d+\.\d+$/);
  assert.equal(core.texts.bundledLabel, `Bundled firmware, version ${core.bundledFirmwareVersion}`);
  assert.equal(core.texts.noBoard, 'No ORV detected. Connect an ORV to update.');
  for (const [name, value] of Object.entries(core.texts)) assert.ok(value, `texts.${name} is empty`);
});

test('a whole update from the application: "BL", the flash, the restart', async () => {
  const { board, usb, core } = await setUp();
  const seen = recorder();
  const outcome = await core.update(core.bundledFirmware, seen.reports);
  assert.deepEqual(outcome, { result: RESULT.ok, line: 'Success: firmware updated.' }, seen.log.join('\n'));
  assert.equal(board._orv_board_holds_bundled(), 1);
  assert.equal(usb.serialText, 'BL\r');
  assert.deepEqual(usb.serialOptions, [{ baudRate: 9600, dataBits: 8, stopBits: 1, parity: 'none', flowControl: 'none' }]);
  assert.deepEqual(usb.signals, [{ dataTerminalReady: true, requestToSend: true }]);
  assert.ok(usb.reports.every((n) => n === 64), 'every report is 64 bytes');
  assert.deepEqual(seen.stages(), STAGES);
  assert.deepEqual(seen.log, []);

  const writing = seen.progress.filter((p) => p.stage === 'writing');
  const last = writing[writing.length - 1];
  assert.equal(last.pass, 'written');
  assert.equal(last.bytesTotal, dataRecordBytes(bundledHex));
  assert.equal(last.bytesDone, last.bytesTotal);
  assert.ok(writing.some((p) => p.bytesPerSecond > 0 && p.secondsLeft !== null), 'a rate and a time left while writing');
  const end = seen.progress[seen.progress.length - 1];
  assert.deepEqual([end.fraction, end.status], [1, 'Firmware update complete.']);
});

test('a board already in its bootloader is updated without the serial step', async () => {
  const { board, usb, core } = await setUp({ plugged: ['bootloader'], restarts: false });
  const seen = recorder();
  const outcome = await core.update(core.bundledFirmware, seen.reports);
  assert.equal(outcome.result, RESULT.ok, seen.log.join('\n'));
  assert.equal(board._orv_board_holds_bundled(), 1);
  assert.equal(usb.serialText, '');
  assert.equal(seen.stages()[0], 'waiting-for-bootloader');
  // The board never came back as its serial port: told, still a success.
  assert.deepEqual(seen.log, ['Firmware updated. The device may still be restarting.']);
});

test('a parse error is refused before any device is asked', async () => {
  const { usb, core } = await setUp();
  const bad = new TextEncoder().encode(':020000040000FA\r\n:0400000001020304F1\r\n');
  for (const op of ['check', 'update', 'verify']) {
    const seen = recorder();
    const outcome = await core[op](bad, seen.reports);
    assert.deepEqual(outcome, { result: RESULT.parseFailed, line: 'Failed: Firmware file could not be parsed' }, op);
    assert.equal(seen.log.length, 1, op);
    assert.match(seen.log[0], /^Firmware parse failed: .*checksum/i, op);
  }
  assert.equal(await core.check(core.bundledFirmware, recorder().reports), null);
  assert.equal(usb.serialText, '');
  assert.deepEqual(usb.events, ['plug serial']);
});

test('a board pulled out mid-write ends as the programs end it', async () => {
  const { board, usb, core } = await setUp({ plugged: ['bootloader'], unplugAt: 40 });
  const seen = recorder();
  const outcome = await core.update(core.bundledFirmware, seen.reports);
  assert.deepEqual(outcome, { result: RESULT.programFailed, line: 'Failed: Flash programming failed' });
  assert.equal(seen.log.length, 1);
  assert.match(seen.log[0], /^Flash failed: /);
  assert.equal(seen.progress[seen.progress.length - 1].stage, 'writing');
  assert.equal(board._orv_board_holds_bundled(), 0);
  assert.ok(usb.events.includes('unplug bootloader'));
});

test('a bootloader that never answers ends the run when its wait runs out', async () => {
  const { usb, core } = await setUp({ plugged: ['bootloader'], silent: true });
  const seen = recorder();
  const started = usb.clock.now();
  const outcome = await core.update(core.bundledFirmware, seen.reports);
  assert.deepEqual(outcome, { result: RESULT.hidOpenFailed, line: 'Failed: Failed to open HID bootloader device' });
  assert.match(seen.log[0], /^Flash failed: /);
  // The answer's wait of 5 s, on the clock the core waits on.
  assert.ok(usb.clock.now() - started >= 5000, `ended after ${usb.clock.now() - started} ms`);
});

test('a bootloader gone while its answer is awaited ends the wait at once', async () => {
  const { usb, core } = await setUp({ plugged: ['bootloader'], vanishAt: 1 });
  const seen = recorder();
  const started = usb.clock.now();
  const outcome = await core.update(core.bundledFirmware, seen.reports);
  assert.deepEqual(outcome, { result: RESULT.hidOpenFailed, line: 'Failed: Failed to open HID bootloader device' });
  assert.match(seen.log[0], /^Flash failed: /);
  // Virtual time: gone VANISH_MS after the query, not at the end of the answer's 5 s wait.
  assert.ok(usb.clock.now() - started < 5000, `ended after ${usb.clock.now() - started} ms`);
  assert.ok(usb.clock.now() - started >= VANISH_MS);
});

test('with no board granted the run finds none', async () => {
  const { core } = await setUp({ plugged: ['serial'], granted: [] });
  const seen = recorder();
  const outcome = await core.update(core.bundledFirmware, seen.reports);
  assert.deepEqual(outcome, { result: RESULT.noDevice, line: 'Failed: No ORV device found' });
  assert.deepEqual(seen.log, ['No ORV found.']);
});

// The bootloader module starts every bootloader session on a new board with
// the same memory, so a compare sees what the read before it saw.
test('the serial step alone, then a read and two compares', async () => {
  const { usb, core } = await setUp();
  const entered = await core.enterBootloader(recorder().reports);
  assert.deepEqual(entered, { result: RESULT.ok, line: '' });
  assert.equal(usb.serialText, 'BL\r');
  await usb.clock.settle();
  assert.deepEqual(usb.events, ['plug serial', 'unplug serial', 'plug bootloader']);

  const read = recorder();
  const outcome = await core.read(read.reports);
  assert.equal(outcome.line, 'Success: board read.', read.log.join('\n'));
  assert.equal(outcome.result, RESULT.ok);
  const reading = read.progress.filter((p) => p.stage === 'reading');
  assert.equal(reading[reading.length - 1].bytesDone, 0x1f000, 'every byte of program memory');
  assert.equal(reading[reading.length - 1].pass, 'read');
  const hex = new TextDecoder().decode(outcome.hex);
  assert.ok(hex.startsWith(':020000040000FA\r\n:20100000') && hex.endsWith(':00000001FF\r\n'), hex.slice(0, 80));
  await usb.clock.settle();

  const same = recorder();
  assert.deepEqual(await core.verify(outcome.hex, same.reports),
    { result: RESULT.ok, line: 'Success: the board holds the firmware.' }, same.log.join('\n'));
  assert.deepEqual(same.log, ['The board holds the firmware.']);
  await usb.clock.settle();

  const differs = recorder();
  assert.deepEqual(await core.verify(core.bundledFirmware, differs.reports),
    { result: 7, line: 'Failed: the board differs from the firmware at 0x00001000' });
  assert.deepEqual(differs.log, ['Verify failed: verify mismatch', 'The board differs from the firmware first at 0x00001000.']);
  assert.equal((usb.serialText.match(/BL\r/g) || []).length, 3);
});
