// A board in JavaScript behind the fake USB (fake-usb.js), for the page's
// tests until the simulated board runs in WebAssembly: "BL" on its serial
// port re-enumerates it as its bootloader, and the bootloader answers each
// report with one. globalThis.orvTestBoardSetup = { dropOnReport: N } pulls
// the board out when the Nth report arrives.
(() => {
  const setup = globalThis.orvTestBoardSetup || {};
  let serialText = '';
  let reports = 0;
  orvFakeUsb.board = {
    serialWritten(bytes) {
      serialText += new TextDecoder().decode(bytes);
      if (!serialText.endsWith('BL\r')) return;
      serialText = '';
      orvFakeUsb.unplug('serial');
      setTimeout(() => orvFakeUsb.plug('bootloader'), 300);
    },
    hidOutput() {
      reports += 1;
      if (reports === setup.dropOnReport) {
        orvFakeUsb.unplug('bootloader');
        return;
      }
      orvFakeUsb.inputReport(new Uint8Array(64));
    },
  };
})();
