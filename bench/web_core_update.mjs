// Times whole updates of the bundled firmware by the page's core under node,
// against the simulated board's bootloader module behind the tests' fake
// navigator on virtual time: what a run costs the processor, every report
// crossing Asyncify into script and back. Prints; asserts nothing.
//   node bench/web_core_update.mjs PAGE_DIR BOARD_JS [RUNS]
// PAGE_DIR: build/wasm/app/web/page; BOARD_JS: build/wasm/sim/web/orv_web_board.js.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

import { FakeUsb } from '../tests/web/node/fake-navigator.mjs';

const [pageDir, boardJs, runsText = '10'] = process.argv.slice(2);
if (!pageDir || !boardJs) {
  console.error('usage: node bench/web_core_update.mjs PAGE_DIR BOARD_JS [RUNS]');
  process.exit(2);
}
const require = createRequire(import.meta.url);
const loadCore = (await import(pathToFileURL(path.resolve(pageDir, 'core.js')).href)).default;
const createModule = require(path.resolve(pageDir, 'orv-core.js'));
const wasmBinary = fs.readFileSync(path.resolve(pageDir, 'orv-core.wasm'));
const board = await require(path.resolve(boardJs))({ wasmBinary: fs.readFileSync(boardJs.replace(/\.js$/, '.wasm')) });

const quiet = { log: () => {}, progress: () => {} };
for (let run = 0; run < Number(runsText); ++run) {
  const usb = new FakeUsb(board, { plugged: ['bootloader'], restarts: false });
  const core = await loadCore({ createModule, wasmBinary, navigator: usb.navigator, clock: usb.clock });
  const started = performance.now();
  const outcome = await core.update(core.bundledFirmware, quiet);
  const ms = performance.now() - started;
  if (outcome.result !== 0 || board._orv_board_holds_bundled() !== 1) throw new Error(`run ${run}: ${outcome.line}`);
  const reports = usb.reports.length;
  console.log(`run ${run}: ${ms.toFixed(1)} ms, ${reports} reports written, ${(ms * 1000 / reports).toFixed(1)} us per report`);
}
