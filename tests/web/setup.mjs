// Installs the browser tests' one npm dependency (playwright-core, as the
// committed lock pins it) into a build folder, from npm's cache when it holds
// it. Exits 77, which CTest reads as skipped, where npm is missing or the
// package cannot be had.
//   node setup.mjs DIR
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const dir = path.resolve(process.argv[2] || '.');
fs.mkdirSync(dir, { recursive: true });
for (const name of ['package.json', 'package-lock.json']) fs.copyFileSync(path.join(here, name), path.join(dir, name));

const npm = spawnSync('npm', ['ci', '--prefer-offline', '--no-audit', '--no-fund'], { cwd: dir, stdio: 'inherit' });
if (npm.error) {
  console.log(`skipped: npm could not be run (${npm.error.message}); tools/deps.sh web installs it`);
  process.exit(77);
}
if (npm.status !== 0) {
  console.log(`skipped: npm ci in ${dir} failed (status ${npm.status}): playwright-core is neither in npm's cache nor reachable`);
  process.exit(77);
}
