// The core compiled to WebAssembly, run by node: the parser, its errors (C++
// exceptions must be caught inside the module) and whole updates onto the
// simulated board, as a page would call them.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');

const createOrvCore = require(process.env.ORV_WEB_CORE);
// This emscripten's loader fetches the .wasm with node's fetch too, which
// takes no file path: the tests hand it the bytes.
const coreWasm = fs.readFileSync(process.env.ORV_WEB_CORE.replace(/\.js$/, '.wasm'));
const bundledHex = fs.readFileSync(process.env.ORV_BUNDLED_HEX);

// The image bytes counted from the records themselves: the sum of the data
// records' byte counts, which no parse merges or drops.
function dataRecordBytes(text) {
  let total = 0;
  for (const line of text.toString('latin1').split(/\r?\n/)) {
    if (line.startsWith(':') && line.substr(7, 2) === '00') total += parseInt(line.substr(1, 2), 16);
  }
  return total;
}

async function withText(core, bytes, fn) {
  const ptr = core._malloc(bytes.length + 1);
  try {
    core.HEAPU8.set(bytes, ptr);
    return fn(ptr, bytes.length);
  } finally {
    core._free(ptr);
  }
}

test('the core in WebAssembly', async (t) => {
  const core = await createOrvCore({ wasmBinary: coreWasm });

  await t.test('the bundled firmware parses to every byte of its data records', () => {
    const expected = dataRecordBytes(bundledHex);
    assert.ok(expected > 0);
    assert.strictEqual(core._orv_bundled_image_bytes(), expected);
  });

  await t.test('the bundled text in the module is the bundled file', () => {
    const lengthPtr = core._malloc(4);
    const ptr = core._orv_bundled_text(lengthPtr);
    const length = core.HEAP32[lengthPtr >> 2];
    core._free(lengthPtr);
    assert.ok(Buffer.from(core.HEAPU8.subarray(ptr, ptr + length)).equals(bundledHex));
  });

  const badTexts = [
    { name: 'a bad checksum', text: ':020000040000FA\r\n:0400000001020304F1\r\n', line: 2, words: /checksum/i },
    { name: 'a record without a colon', text: ':020000040000FA\r\n0400000001020304F2\r\n', line: 2, words: /./ },
    { name: 'an unsupported record type', text: ':00000006FA\r\n', line: 1, words: /./ },
  ];
  for (const bad of badTexts) {
    await t.test(`${bad.name} is a parse error with its line, not an abort`, async () => {
      const bytes = await withText(core, Buffer.from(bad.text, 'latin1'), (p, n) => core._orv_hex_image_bytes(p, n));
      assert.strictEqual(bytes, -1);
      assert.strictEqual(core._orv_parse_error_line(), bad.line);
      assert.match(core.UTF8ToString(core._orv_parse_error()), bad.words);
    });
  }

  await t.test('a whole update of the bundled firmware leaves it in the board\'s memory', async () => {
    const code = await withText(core, bundledHex, (p, n) => core._orv_simulated_update(p, n, -1));
    const log = core.UTF8ToString(core._orv_simulated_log());
    assert.strictEqual(code, 0, log);
    assert.strictEqual(core.UTF8ToString(core._orv_result_text(code)), 'OK');
    assert.strictEqual(core._orv_simulated_memory_matches(), 1);
    assert.ok(core._orv_simulated_board_seconds() > 1.5, 'the erase alone takes 1.5 s of board time');
  });

  await t.test('a board pulled mid-write ends in the programming failure', async () => {
    const code = await withText(core, bundledHex, (p, n) => core._orv_simulated_update(p, n, 40));
    assert.strictEqual(core.UTF8ToString(core._orv_result_text(code)), 'Flash programming failed');
    assert.strictEqual(core._orv_simulated_memory_matches(), 0);
    assert.match(core.UTF8ToString(core._orv_simulated_log()), /^Flash failed: /m);
  });

  await t.test('a text that does not parse never reaches the board', async () => {
    const code = await withText(core, Buffer.from(badTexts[0].text, 'latin1'), (p, n) => core._orv_simulated_update(p, n, -1));
    assert.strictEqual(core.UTF8ToString(core._orv_result_text(code)), 'Firmware file could not be parsed');
    assert.match(core.UTF8ToString(core._orv_simulated_log()), /^Firmware parse failed: /m);
  });
});
