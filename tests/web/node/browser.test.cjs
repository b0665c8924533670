// The page's core as a page loads it (core.js, which fetches orv-core.js and
// its .wasm): served on loopback and run by headless Chromium against the
// simulated board behind the fake navigator, which also shows whether WebHID
// and Web Serial are there.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { execFile } = require('node:child_process');

const page = process.env.ORV_WEB_PAGE;
const board = process.env.ORV_WEB_BOARD;
const chromium = process.env.ORV_CHROMIUM;
const files = {
  '/': [path.join(__dirname, 'browser_smoke.html'), 'text/html'],
  '/fake-navigator.mjs': [path.join(__dirname, 'fake-navigator.mjs'), 'text/javascript'],
  '/core.js': [path.join(page, 'core.js'), 'text/javascript'],
  '/orv-core.js': [path.join(page, 'orv-core.js'), 'text/javascript'],
  '/orv-core.wasm': [path.join(page, 'orv-core.wasm'), 'application/wasm'],
  '/orv-board.js': [board, 'text/javascript'],
  '/orv_web_board.wasm': [board.replace(/\.js$/, '.wasm'), 'application/wasm'],
};

function serve() {
  const server = http.createServer((request, response) => {
    const file = files[request.url];
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': file[1] }).end(fs.readFileSync(file[0]));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function dumpDom(url, profile) {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`, '--virtual-time-budget=10000', '--dump-dom', url];
  // Chromium refuses to start as root with its sandbox on.
  if (process.getuid?.() === 0) args.unshift('--no-sandbox');
  return new Promise((resolve, reject) => {
    execFile(chromium, args, { timeout: 60000, maxBuffer: 1 << 20 }, (error, stdout) => {
      if (error) reject(new Error(`${chromium} did not dump the page within 60 s: ${error.message}`));
      else resolve(stdout);
    });
  });
}

test('headless Chromium runs the page\'s core from a page on loopback', async () => {
  assert.ok(chromium && fs.existsSync(chromium), `no Chromium at '${chromium}' (tools/deps.sh web)`);
  const server = await serve();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orv-chromium-'));
  try {
    const dom = await dumpDom(`http://127.0.0.1:${server.address().port}/`, profile);
    const match = /<pre id="result">([^<]*)<\/pre>/.exec(dom);
    assert.ok(match, `no result in the page:\n${dom}`);
    const result = JSON.parse(match[1].replace(/&quot;/g, '"').replace(/&amp;/g, '&'));
    assert.deepStrictEqual(result, {
      secure: true,
      hid: 'object',
      serial: 'object',
      line: 'Success: firmware updated.',
      log: [],
      memoryMatches: 1,
    });
  } finally {
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
});
