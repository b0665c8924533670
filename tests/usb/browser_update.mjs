// The updater page in the browser VM, driven by playwright-core: one
// Chromium, a fresh tab per scenario. browser_update.sh owns the boards: for
// each scenario it plugs a board in and writes DIR/NAME.go; this driver then
// opens the page, waits until the page sees the board, presses Update
// Firmware once, waits until the page is done (and, when NAME.go holds a
// status line, until the page shows it) and writes what it shows (its log,
// its closing line, the time from the click to it, the controls' state) for
// the shell to judge. A screenshot per scenario goes to OUT when given.
//   node browser_update.mjs NODE_MODULES_PARENT URL DIR [OUT] -- NAME...
import { createRequire } from 'node:module';
import fs from 'node:fs';

const argv = process.argv.slice(2);
const [modulesParent, url, dir, out] = argv.slice(0, argv.indexOf('--'));
const names = argv.slice(argv.indexOf('--') + 1);
const { chromium } = createRequire(`${modulesParent}/`)('playwright-core');
const uptime = () => fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0];
const say = (text) => console.log(`ORV-VM: ${text} at ${uptime()} s`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// TCG runs Chromium many times slower than native: every bound is generous,
// there only to end a run that hangs.
const LAUNCH = 300000;
const GO = 600000;
const READY = 180000;
const SEES_BOARD = 120000;
const RUN = 360000;

async function waitForFile(file, limit, what) {
  const until = Date.now() + limit;
  while (!fs.existsSync(file)) {
    if (Date.now() > until) throw new Error(`${what}: none within ${limit / 1000} s`);
    await sleep(100);
  }
}

// NAME.log is the page's log; NAME.result has a key=value line for each of
// the rest, and comes last.
function writeResult(name, result) {
  const { log = '', ...rest } = result;
  fs.writeFileSync(`${dir}/${name}.log`, log);
  const lines = Object.entries(rest).map(([key, value]) => `${key}=${String(value).replace(/\n/g, ' | ')}\n`);
  fs.writeFileSync(`${dir}/${name}.result.part`, lines.join(''));
  fs.renameSync(`${dir}/${name}.result.part`, `${dir}/${name}.result`);
}

// The page's state as a user sees it.
const controls = (page) => page.evaluate(() => ({
  log: document.getElementById('log').value,
  status: document.getElementById('status').textContent,
  updateEnabled: !document.getElementById('update').disabled,
  progressShown: !document.getElementById('progress').hidden,
  permissionShown: !document.getElementById('permission').hidden,
  notices: document.getElementById('support').textContent.trim(),
  stages: window.orvStages.join(','),
}));

async function scenario(browser, name) {
  await waitForFile(`${dir}/${name}.go`, GO, `the board of ${name}`);
  const context = await browser.newContext();
  // The policy stands for the user's two grants; this is the page's own note
  // that the bootloader was granted, which it keeps after the first grant:
  // with it, an update is the single click of every later visit.
  await context.addInitScript(() => {
    localStorage.setItem('orv.bootloaderGranted', '1');
    // The stages the progress shows, in order, each once when it comes.
    window.orvStages = [];
    document.addEventListener('DOMContentLoaded', () => {
      const stage = document.getElementById('stage');
      new MutationObserver(() => {
        const name = stage.dataset.stage;
        if (name && window.orvStages[window.orvStages.length - 1] !== name) window.orvStages.push(name);
      }).observe(stage, { attributes: true, attributeFilter: ['data-stage'] });
    });
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const result = { name, errors };
  try {
    const opened = Date.now();
    await page.goto(url, { timeout: READY });
    await page.waitForFunction(() => document.body.dataset.ready, null, { timeout: READY, polling: 200 });
    result.loadSeconds = (Date.now() - opened) / 1000;
    const ready = await page.evaluate(() => document.body.dataset.ready);
    if (ready !== 'yes') throw new Error(`the page is not ready (${ready}): ${(await controls(page)).notices}`);
    say(`${name}: page ready in ${result.loadSeconds.toFixed(1)} s`);
    // A click before the browser lists the granted port would ask for a
    // chooser, which nobody answers here.
    const until = Date.now() + SEES_BOARD;
    while (!(await page.evaluate(async () => (await navigator.serial.getPorts())
      .some((p) => p.getInfo().usbVendorId === 0x04d8 && p.getInfo().usbProductId === 0xfd92)))) {
      if (Date.now() > until) throw new Error(`the page did not see the board's serial port within ${SEES_BOARD / 1000} s`);
      await sleep(200);
    }
    const before = await controls(page);
    if (!before.updateEnabled) throw new Error('Update Firmware is disabled with the board there');
    const clicked = Date.now();
    say(`${name}: Update Firmware pressed`);
    await page.click('#update', { timeout: READY });
    // Done: the closing line logged and the controls given back.
    await page.waitForFunction(() => {
      const lines = document.getElementById('log').value.trimEnd().split('\n');
      return /^(Success|Failed): /.test(lines[lines.length - 1]) && !document.getElementById('update').disabled;
    }, null, { timeout: RUN, polling: 100 }).catch((e) => {
      throw new Error(e.name === 'TimeoutError'
        ? `the page did not end its run within ${RUN / 1000} s of the click` : e.message);
    });
    result.seconds = (Date.now() - clicked) / 1000;
    result.endedAt = uptime();
    Object.assign(result, await controls(page));
    const lines = result.log.trimEnd().split('\n');
    result.closing = lines[lines.length - 1];
    say(`${name}: page done in ${result.seconds.toFixed(1)} s: ${result.closing}`);
    // The page keeps following the board after its run: once the board is
    // back, the status line says how it is.
    const after = fs.readFileSync(`${dir}/${name}.go`, 'utf8');
    if (after) {
      const shown = await page.waitForFunction((text) => document.getElementById('status').textContent === text,
        after, { timeout: SEES_BOARD, polling: 200 }).then(() => true, () => false);
      result.statusAfter = (await controls(page)).status;
      if (!shown) throw new Error(`the status line is "${result.statusAfter}" ${SEES_BOARD / 1000} s after the run, not "${after}"`);
    }
  } catch (e) {
    result.failure = e.message;
    try {
      Object.assign(result, await controls(page));
    } catch {
      // The page itself is gone: the failure says enough.
    }
    say(`${name}: ${e.message}`);
  }
  if (out) {
    await page.screenshot({ path: `${out}/${name}.png`, fullPage: true, timeout: READY })
      .catch((e) => say(`${name}: no screenshot (${e.message})`));
  }
  writeResult(name, result);
  await context.close();
}

const browser = await chromium.launch({
  executablePath: '/usr/lib/chromium/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
  timeout: LAUNCH,
});
say('playwright launched chromium');
try {
  for (const name of names) await scenario(browser, name);
} finally {
  await browser.close();
}
