// The core as a page loads it: served on loopback, fetched and run by
// headless Chromium, which also shows whether WebHID and Web Serial are there.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { execFile } = require('node:child_process');

const coreJs = process.env.ORV_WEB_CORE;
const bundledHex = fs.readFileSync(process.env.ORV_BUNDLED_HEX, 'latin1');
const chromium = process.env.ORV_CHROMIUM;
const files = {
  '/': [path.join(__dirname, 'browser_smoke.html'), 'text/html'],
  '/orv-core.js': [coreJs, 'text/javascript'],
  '/orv-core.wasm': [coreJs.replace(/\.js$/, '.wasm'), 'application/wasm'],
};

// The image bytes counted from the records themselves, as in core.test.cjs.
function dataRecordBytes(text) {
  let total = 0;
  for (const line of text.split(/\r?\n/)) {
    if (line.startsWith(':') && line.substr(7, 2) === '00') total += parseInt(line.substr(1, 2), 16);
  }
  return total;
}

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

test('headless Chromium runs the core from a page on loopback', async () => {
  assert.ok(chromium && fs.existsSync(chromium), `no Chromium at '${chromium}' (tools/deps.sh web)`);
  const server = await serve();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orv-chromium-'));
  try {
    const dom = await dumpDom(`http://127.0.0.1:${server.address().port}/`, profile);
    const match = /<pre id="result">([^<]*)<\/pre>/.exec(dom);
    assert.ok(match, `no result in the page:\n${dom}`);
    const result = JSON.parse(match[1].replace(/&quot;/g, '"'));
    assert.deepStrictEqual(result, {
      secure: true,
      hid: 'object',
      serial: 'object',
      bundledBytes: dataRecordBytes(bundledHex),
      update: 'OK',
      memoryMatches: 1,
    });
  } finally {
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
});
