// Renders packaging/icons/kavrimonde.svg (the application icon) to packaging/icons/kavrimonde-256.png,
// 256 x 256 with a transparent background. Run: node frontend/tests/draw-icon.mjs
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium, CHROMIUM_ARGS, repoDir } from './lib/npm.mjs';

const icons = path.join(repoDir, 'packaging', 'icons');
const svg = fs.readFileSync(path.join(icons, 'kavrimonde.svg'), 'utf8');
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-icon-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  args: CHROMIUM_ARGS,
  viewport: { width: 256, height: 256 },
  deviceScaleFactor: 1,
});
try {
  const page = await context.newPage();
  await page.setContent(
    '<html><body style="margin:0;background:transparent">' +
      `<img id="icon" width="256" height="256" src="data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}">` +
      '</body></html>',
  );
  await page.waitForFunction(() => document.getElementById('icon').complete);
  const out = path.join(icons, 'kavrimonde-256.png');
  await page.locator('#icon').screenshot({ path: out, omitBackground: true });
  console.log(`wrote ${out}`);
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
