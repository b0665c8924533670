// The page's core (README.md): the C++ in orv-core.wasm behind the interface
// page.js calls. This file only moves bytes and texts across; the protocol,
// the update's steps, waits, texts and results are the C++'s.
//
// The default export loads the module and returns the core. Options, for an
// embedding other than the page (node tests): createModule (the factory of
// orv-core.js), wasmBinary, navigator (navigator.hid and navigator.serial)
// and clock ({ now(), setTimer(fn, ms), clearTimer(id) }).

const TEXT_NAMES = ['searching', 'noBoard', 'serialReady', 'bootloaderReady', 'bundledLabel', 'bundledChosen',
  'fileLabel', 'fileChosen', 'starting'];

// orv-core.js is a classic script that defines createOrvCore.
function loadScript(url) {
  if (globalThis.createOrvCore) return Promise.resolve(globalThis.createOrvCore);
  return new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = url;
    script.onload = () => resolve(globalThis.createOrvCore);
    script.onerror = () => reject(new Error(`${url} did not load`));
    document.head.append(script);
  });
}

export default async function loadCore(options = {}) {
  const here = (name) => new URL(name, import.meta.url).href;
  const createModule = options.createModule || await loadScript(here('orv-core.js'));
  const settings = { locateFile: (name) => here(name) };
  if (options.wasmBinary) settings.wasmBinary = options.wasmBinary;
  if (options.navigator) settings.orvNavigator = options.navigator;
  if (options.clock) settings.orvClock = options.clock;
  const m = await createModule(settings);

  const text = (pointer) => m.UTF8ToString(pointer);
  const copyOut = (pointer, length) => m.HEAPU8.slice(pointer, pointer + length);
  const withBytes = async (bytes, fn) => {
    const pointer = m._malloc(bytes.length + 1);
    try {
      m.HEAPU8.set(bytes, pointer);
      return await fn(pointer, bytes.length);
    } finally {
      m._free(pointer);
    }
  };

  // The module runs one call at a time: a suspended run cannot be entered again.
  let queue = Promise.resolve();
  const run = (reports, name, args = []) => {
    const call = queue.then(async () => {
      m.orvReports = { log: () => {}, progress: () => {}, ...reports };
      const result = await m.ccall(name, 'number', args.map(() => 'number'), args, { async: true });
      return { result, line: text(m._orv_core_line()) };
    });
    queue = call.catch(() => {});
    return call;
  };

  const lengthCell = m._malloc(4);
  const bundledPointer = m._orv_core_bundled(lengthCell);
  const bundledFirmware = copyOut(bundledPointer, m.HEAP32[lengthCell >> 2] >>> 0);
  m._free(lengthCell);

  const textOf = (name) => withBytesSync(name, (p) => text(m._orv_core_text(p)));
  function withBytesSync(name, fn) {
    const bytes = new TextEncoder().encode(name);
    const pointer = m._malloc(bytes.length + 1);
    try {
      m.HEAPU8.set(bytes, pointer);
      m.HEAPU8[pointer + bytes.length] = 0;
      return fn(pointer);
    } finally {
      m._free(pointer);
    }
  }
  const texts = Object.fromEntries(TEXT_NAMES.map((name) => [name, textOf(name)]));

  return {
    bundledFirmwareVersion: textOf('version'),
    bundledFirmware,
    texts,

    async check(firmware, reports) {
      const outcome = await withBytes(firmware, (p, n) => run(reports, 'orv_core_check', [p, n]));
      return outcome.result === 0 ? null : outcome;
    },

    update(firmware, reports) {
      return withBytes(firmware, (p, n) => run(reports, 'orv_core_update', [p, n]));
    },

    enterBootloader(reports) {
      return run(reports, 'orv_core_enter_bootloader');
    },

    async read(reports) {
      const outcome = await run(reports, 'orv_core_read');
      if (outcome.result === 0) outcome.hex = copyOut(m._orv_core_hex(), m._orv_core_hex_length());
      return outcome;
    },

    verify(firmware, reports) {
      return withBytes(firmware, (p, n) => run(reports, 'orv_core_verify', [p, n]));
    },
  };
}
