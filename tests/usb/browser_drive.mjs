// Drives the browser VM's page from outside with playwright-core, as the
// page tests on the host do: launches the host's Chromium, opens the page,
// waits for its result, takes a screenshot.
//   node browser_drive.mjs NODE_MODULES_PARENT URL OUT_DIR
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";

const [modulesParent, url, out] = process.argv.slice(2);
const { chromium } = createRequire(`${modulesParent}/`)("playwright-core");
const uptime = () => readFileSync("/proc/uptime", "utf8").split(" ")[0];
// TCG runs Chromium many times slower than native: every bound is generous.
const LIMIT = 300000;

const browser = await chromium.launch({
  executablePath: "/usr/lib/chromium/chromium",
  args: ["--no-sandbox", "--disable-gpu"],
  timeout: LIMIT,
});
console.log(`ORV-VM: playwright launched chromium at ${uptime()} s`);
try {
  const page = await browser.newPage();
  await page.goto(url, { timeout: LIMIT });
  const result = await page.waitForFunction(() => window.orvResult, null, { timeout: LIMIT, polling: 250 });
  console.log(`ORV-VM: playwright saw the result at ${uptime()} s: ${await result.jsonValue()}`);
  await page.screenshot({ path: `${out}/page.png`, timeout: LIMIT });
  console.log(`ORV-VM: playwright took the screenshot at ${uptime()} s`);
} finally {
  await browser.close();
}
