// The updater page. The board's protocol, the update's steps, its waits and
// its texts live in the core (core.js and core.wasm, built from the C++; see
// README.md for its interface). This file only joins the core to the page and
// to the browser's two permission grants.

const BOARD_SERIAL = { usbVendorId: 0x04d8, usbProductId: 0xfd92 };
const BOOTLOADER = { vendorId: 0x04d8, productId: 0x003c };
// getDevices() lists granted devices that are attached, so a grant of the
// bootloader cannot be seen while the board runs its application: the page
// remembers that it was given.
const BOOTLOADER_GRANTED = 'orv.bootloaderGranted';
// From the erase until the reset the board holds no application: leaving
// then strands it in its bootloader.
const UNSAFE_TO_LEAVE = new Set(['erasing', 'writing', 'verifying', 'resetting']);
const BOOTLOADER_NOT_FOUND = 3;

const PAGE_TEXTS = {
  insecure: 'This page reaches USB devices only when it is served over HTTPS or from localhost.',
  noHid: 'This browser has no WebHID, so it cannot reach the board (Firefox and Safari have none). '
    + 'Use Chromium, Chrome or Edge on a desktop, or the programs: orv-update on Linux and Windows, '
    + 'orv-updater.exe (the window program) on Windows.',
  noSerial: 'This browser has no Web Serial: it can update a board that is already in its bootloader, '
    + 'but cannot send one there. orv-update and orv-updater.exe can.',
  noCore: "The updater's core (core.js, core.wasm) did not load: ",
  serialGrant: "Choose the ORV's serial port (USB 04D8:FD92): the page sends it the command that starts "
    + 'its bootloader.',
  bootloaderGrant: "The ORV is switching to its bootloader. Allow the bootloader (USB 04D8:003C): the page "
    + 'writes and reads the firmware through it.',
  bootloaderButton: 'Allow the ORV bootloader',
  bootloaderOnly: 'No serial port was chosen. If the ORV is already in its bootloader, allow the '
    + 'bootloader (USB 04D8:003C) instead: the page writes and reads the firmware through it.',
  bootloaderNoSerial: 'Put the ORV into its bootloader, then allow the bootloader (USB 04D8:003C): the page '
    + 'writes and reads the firmware through it.',
  noneChosen: 'No ORV was chosen: nothing was done.',
  bootloaderRefused: 'The bootloader was not allowed: the ORV stays in its bootloader until the next update.',
  regrant: 'The browser may no longer allow the bootloader: press the button again to allow it.',
  notGranted: 'If an ORV is connected, press Update Firmware to choose it.',
  fileUnreadable: 'Could not open the selected file.',
  fileEmpty: 'The selected file is empty or its size could not be read.',
  leaveWarning: 'The ORV is being written: leaving now leaves it without firmware.',
  readSaved: (name) => `Saved the board's memory as ${name}.`,
  unexpected: (e) => `Unexpected error: ${e && e.message ? e.message : e}`,
};

const el = (id) => document.getElementById(id);
const ui = {
  support: el('support'), status: el('status'), hint: el('hint'), label: el('firmware-label'),
  useBundled: el('use-bundled'), file: el('file'), drop: el('drop-zone'),
  permission: el('permission'), permissionText: el('permission-text'), permissionButton: el('permission-button'),
  permissionCancel: el('permission-cancel'),
  progress: el('progress'), bar: el('bar'), stage: el('stage'), bytes: el('bytes'), rate: el('rate'),
  timeLeft: el('time-left'), update: el('update'), read: el('read'), verifyFile: el('verify-file'),
  verifyLabel: el('verify-label'), log: el('log'),
};

const api = { hid: 'hid' in navigator, serial: 'serial' in navigator };
let core = null;
let texts = null;
let chosenFile = null;     // a File; null is the bundled firmware
let running = false;
let shownState = null;     // the board state on screen, rewritten only when it changes
let leaveGuard = false;

function appendLog(line) {
  ui.log.value += `${line}\n`;
  ui.log.scrollTop = ui.log.scrollHeight;
}

function notice(text) {
  ui.support.hidden = false;
  const p = document.createElement('p');
  p.textContent = text;
  ui.support.append(p);
}

function setButtons() {
  const usable = core !== null && api.hid && !running;
  ui.update.disabled = !usable;
  ui.read.disabled = !usable;
  ui.verifyFile.disabled = !usable;
  ui.verifyLabel.classList.toggle('disabled', !usable);
}

// ---- The board as the browser lets the page see it

function isBootloader(d) { return d.vendorId === BOOTLOADER.vendorId && d.productId === BOOTLOADER.productId; }
function isBoardPort(p) {
  const info = p.getInfo();
  return info.usbVendorId === BOARD_SERIAL.usbVendorId && info.usbProductId === BOARD_SERIAL.usbProductId;
}

async function grantedBoards() {
  const bootloader = api.hid ? (await navigator.hid.getDevices()).filter(isBootloader) : [];
  const serial = api.serial ? (await navigator.serial.getPorts()).filter(isBoardPort) : [];
  return { bootloader, serial };
}

function stateOf(boards) {
  if (boards.bootloader.length) return 'bootloader';
  return boards.serial.length ? 'serial' : 'none';
}

async function showBoardState() {
  if (!core || running) return;
  const state = stateOf(await grantedBoards());
  if (running || state === shownState) return;
  shownState = state;
  ui.status.textContent = { none: texts.noBoard, serial: texts.serialReady, bootloader: texts.bootloaderReady }[state];
  // The page sees only granted boards: one not granted yet is chosen through the button.
  ui.hint.textContent = PAGE_TEXTS.notGranted;
  ui.hint.hidden = state !== 'none';
}

// ---- Permissions

function showPermission(text, buttonText) {
  ui.permission.hidden = false;
  ui.permissionText.textContent = text;
  ui.permissionButton.hidden = !buttonText;
  ui.permissionCancel.hidden = !buttonText;
  ui.permissionButton.textContent = buttonText || '';
}

function hidePermission() {
  ui.permission.hidden = true;
}

// Waits for a click on the permission button (a chooser needs the user's
// gesture), then asks for the bootloader; Cancel ends the wait. True when it
// was granted.
function askForBootloader(text) {
  showPermission(text, PAGE_TEXTS.bootloaderButton);
  return new Promise((resolve) => {
    const done = (granted) => {
      ui.permissionButton.removeEventListener('click', allow);
      ui.permissionCancel.removeEventListener('click', cancel);
      hidePermission();
      resolve(granted);
    };
    const cancel = () => done(false);
    const allow = async () => {
      let granted = [];
      try {
        granted = (await navigator.hid.requestDevice({ filters: [BOOTLOADER] })).filter(isBootloader);
      } catch (e) {
        appendLog(PAGE_TEXTS.unexpected(e));
      }
      if (granted.length) localStorage.setItem(BOOTLOADER_GRANTED, '1');
      done(granted.length > 0);
    };
    ui.permissionButton.addEventListener('click', allow);
    ui.permissionCancel.addEventListener('click', cancel);
  });
}

// Makes sure the core will find the board: true when it may run now.
async function ensureBoard(reports) {
  let boards = await grantedBoards();
  if (boards.bootloader.length) return true;
  if (!boards.serial.length && api.serial) {
    showPermission(PAGE_TEXTS.serialGrant);
    try {
      await navigator.serial.requestPort({ filters: [BOARD_SERIAL] });
    } catch (e) {
      if (e.name !== 'NotFoundError') appendLog(PAGE_TEXTS.unexpected(e));
    }
    hidePermission();
    boards = await grantedBoards();
  }
  if (!boards.serial.length) {
    if (await askForBootloader(api.serial ? PAGE_TEXTS.bootloaderOnly : PAGE_TEXTS.bootloaderNoSerial)) return true;
    appendLog(PAGE_TEXTS.noneChosen);
    return false;
  }
  if (localStorage.getItem(BOOTLOADER_GRANTED)) return true;
  // The first time: the serial step alone, since the bootloader can be
  // chosen only once it is there; the run then finds the board in it.
  const entered = await core.enterBootloader(reports);
  if (entered.result !== 0) {
    appendLog(entered.line);
    return false;
  }
  if (await askForBootloader(PAGE_TEXTS.bootloaderGrant)) return true;
  appendLog(PAGE_TEXTS.bootloaderRefused);
  return false;
}

// ---- Progress

function formatBytes(n) {
  return n < 1024 ? `${n} B` : `${(n / 1024).toFixed(1)} KiB`;
}

function formatSeconds(s) {
  const whole = Math.max(0, Math.round(s));
  return whole < 60 ? `${whole} s` : `${Math.floor(whole / 60)} min ${String(whole % 60).padStart(2, '0')} s`;
}

function setLeaveGuard(on) {
  if (on === leaveGuard) return;
  leaveGuard = on;
  if (on) window.addEventListener('beforeunload', onBeforeUnload);
  else window.removeEventListener('beforeunload', onBeforeUnload);
}

function onBeforeUnload(event) {
  event.preventDefault();
  event.returnValue = PAGE_TEXTS.leaveWarning;
  return PAGE_TEXTS.leaveWarning;
}

function makeReports() {
  let erased = false;
  return {
    log: appendLog,
    progress(p) {
      ui.progress.hidden = false;
      const fraction = Math.min(1, Math.max(0, p.fraction || 0));
      ui.bar.value = Math.trunc(fraction * 1000);
      ui.status.textContent = p.status;
      ui.stage.textContent = p.status;
      ui.stage.dataset.stage = p.stage;
      ui.bytes.textContent = p.pass ? `${formatBytes(p.bytesDone)} of ${formatBytes(p.bytesTotal)} ${p.pass}` : '';
      ui.rate.textContent = p.bytesPerSecond == null ? '' : `${formatBytes(p.bytesPerSecond)}/s`;
      ui.timeLeft.textContent = p.secondsLeft == null ? '' : formatSeconds(p.secondsLeft);
      erased = p.stage === 'erasing' || (erased && UNSAFE_TO_LEAVE.has(p.stage));
      setLeaveGuard(erased);
    },
  };
}

// ---- Operations

async function firmwareBytes() {
  if (!chosenFile) return core.bundledFirmware;
  let bytes;
  try {
    bytes = new Uint8Array(await chosenFile.arrayBuffer());
  } catch {
    appendLog(PAGE_TEXTS.fileUnreadable);
    return null;
  }
  if (bytes.length === 0) {
    appendLog(PAGE_TEXTS.fileEmpty);
    return null;
  }
  return bytes;
}

// `firmware`, when given, is refused before any board is touched if it does not parse.
async function runOnBoard(operation, firmware) {
  if (running) return;
  running = true;
  setButtons();
  const reports = makeReports();
  try {
    const refused = firmware ? await core.check(firmware, reports) : null;
    if (refused) {
      appendLog(refused.line);
      return;
    }
    if (!(await ensureBoard(reports))) return;
    ui.progress.hidden = false;
    ui.bar.value = 0;
    const outcome = await operation(reports);
    if (outcome) appendLog(outcome.line);
    if (outcome && outcome.result === BOOTLOADER_NOT_FOUND && localStorage.getItem(BOOTLOADER_GRANTED)) {
      localStorage.removeItem(BOOTLOADER_GRANTED);
      appendLog(PAGE_TEXTS.regrant);
    }
  } catch (e) {
    appendLog(PAGE_TEXTS.unexpected(e));
  } finally {
    setLeaveGuard(false);
    hidePermission();
    ui.progress.hidden = true;
    running = false;
    setButtons();
    showBoardState();
  }
}

async function startUpdate() {
  if (running) return;
  const bytes = await firmwareBytes();
  if (!bytes) return;
  appendLog(texts.starting);
  await runOnBoard((reports) => core.update(bytes, reports), bytes);
}

function download(bytes, name) {
  const url = URL.createObjectURL(new Blob([bytes], { type: 'text/plain' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

async function readBoard() {
  await runOnBoard(async (reports) => {
    const outcome = await core.read(reports);
    if (outcome.result === 0 && outcome.hex) {
      const name = 'orv-board.hex';
      download(outcome.hex, name);
      appendLog(PAGE_TEXTS.readSaved(name));
    }
    return outcome;
  });
}

async function verifyBoard(file) {
  let bytes;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch {
    appendLog(PAGE_TEXTS.fileUnreadable);
    return;
  }
  if (bytes.length === 0) {
    appendLog(PAGE_TEXTS.fileEmpty);
    return;
  }
  await runOnBoard((reports) => core.verify(bytes, reports), bytes);
}

// ---- Firmware source

function chooseBundled() {
  chosenFile = null;
  ui.label.textContent = texts.bundledLabel;
  appendLog(texts.bundledChosen);
}

function chooseFile(file) {
  if (!file) return;
  chosenFile = file;
  ui.label.textContent = texts.fileLabel + file.name;
  appendLog(texts.fileChosen + file.name);
}

function wireControls() {
  ui.useBundled.addEventListener('click', chooseBundled);
  ui.file.addEventListener('change', () => {
    chooseFile(ui.file.files[0]);
    ui.file.value = '';
  });
  ui.verifyFile.addEventListener('change', () => {
    const file = ui.verifyFile.files[0];
    ui.verifyFile.value = '';
    if (file) verifyBoard(file);
  });
  ui.update.addEventListener('click', startUpdate);
  ui.read.addEventListener('click', readBoard);

  // A file dropped anywhere else would make the browser open it in place of the page.
  for (const type of ['dragover', 'drop']) window.addEventListener(type, (e) => e.preventDefault());
  ui.drop.addEventListener('dragenter', () => ui.drop.classList.add('over'));
  ui.drop.addEventListener('dragleave', () => ui.drop.classList.remove('over'));
  ui.drop.addEventListener('drop', (e) => {
    ui.drop.classList.remove('over');
    if (e.dataTransfer && e.dataTransfer.files.length) chooseFile(e.dataTransfer.files[0]);
  });

  if (api.hid) {
    navigator.hid.addEventListener('connect', showBoardState);
    navigator.hid.addEventListener('disconnect', showBoardState);
  }
  if (api.serial) {
    navigator.serial.addEventListener('connect', showBoardState);
    navigator.serial.addEventListener('disconnect', showBoardState);
  }
}

async function loadCore() {
  // An embedding (the browser tests) may hand the page its core.
  if (globalThis.orvCore) return await globalThis.orvCore;
  const module = await import('./core.js');
  return await module.default();
}

async function start() {
  if (!window.isSecureContext) notice(PAGE_TEXTS.insecure);
  if (!api.hid) notice(PAGE_TEXTS.noHid);
  else if (!api.serial) notice(PAGE_TEXTS.noSerial);
  setButtons();
  wireControls();
  try {
    core = await loadCore();
  } catch (e) {
    notice(PAGE_TEXTS.noCore + (e && e.message ? e.message : e));
    document.body.dataset.ready = 'no-core';
    return;
  }
  texts = core.texts;
  ui.label.textContent = texts.bundledLabel;
  setButtons();
  if (api.hid) {
    ui.status.textContent = texts.searching;
    await showBoardState();
  }
  document.body.dataset.ready = 'yes';
}

start();
