// The flash procedure in one module awaiting every report from the script,
// the simulated bootloader in another behind a promise-based stand-in for a
// WebHID device: the two meet only through 64-byte reports.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');

const createOrvAsyncCore = require(process.env.ORV_WEB_ASYNC_CORE);
const createOrvBoard = require(process.env.ORV_WEB_BOARD);
// This emscripten's loader fetches the .wasm with node's fetch too, which
// takes no file path: the tests hand it the bytes.
const wasmOf = (js) => fs.readFileSync(js.replace(/\.js$/, '.wasm'));
const coreWasm = wasmOf(process.env.ORV_WEB_ASYNC_CORE);
const boardWasm = wasmOf(process.env.ORV_WEB_BOARD);

// A device whose calls settle on a later turn of the event loop, as a
// browser's do, so every report really suspends the core.
function deviceOver(board) {
  const buffer = board._malloc(64);
  const nextTurn = () => new Promise((resolve) => setImmediate(resolve));
  const counts = { writes: 0, reads: 0 };
  return {
    counts,
    async write(report) {
      await nextTurn();
      counts.writes++;
      board.HEAPU8.set(report, buffer);
      return board._orv_board_write(buffer) === 1;
    },
    async read(timeoutMs) {
      await nextTurn();
      counts.reads++;
      if (board._orv_board_read(buffer, timeoutMs) !== 1) return null;
      return board.HEAPU8.slice(buffer, buffer + 64);
    },
  };
}

test('the flash procedure over a script transport', async (t) => {
  const board = await createOrvBoard({ wasmBinary: boardWasm });

  const cases = [
    { name: 'a whole flash of the bundled firmware', unplugAt: -1, code: 0, holds: 1 },
    { name: 'a board pulled while it is written', unplugAt: 40, code: 1 + 2 /* Program */, holds: 0 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      board._orv_board_new(c.unplugAt);
      const core = await createOrvAsyncCore({ wasmBinary: coreWasm });
      core.hid = deviceOver(board);
      const code = await core.ccall('orv_async_flash_bundled', 'number', [], [], { async: true });
      assert.strictEqual(code, c.code, core.UTF8ToString(core._orv_async_error()));
      assert.strictEqual(board._orv_board_holds_bundled(), c.holds);
      assert.ok(core.hid.counts.writes > 40, `only ${core.hid.counts.writes} reports went out`);
    });
  }
});
