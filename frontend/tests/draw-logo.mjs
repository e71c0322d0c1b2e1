// Draws frontend/logo.png (443 x 150, transparent) once: a direction pad whose left key is a red
// skip-back key, then the product name in Outfit 800. Run: node frontend/tests/draw-logo.mjs
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium, CHROMIUM_ARGS, frontendDir } from './lib/npm.mjs';

const font = fs.readFileSync(path.join(frontendDir, 'fonts', 'outfit-latin-800-normal.woff2')).toString('base64');
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-logo-'));
const context = await chromium.launchPersistentContext(profile, { executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
try {
  const page = await context.newPage();
  const png = await page.evaluate(async (fontData) => {
    const bytes = Uint8Array.from(atob(fontData), (c) => c.charCodeAt(0));
    const face = new FontFace('Outfit', bytes, { weight: '800' });
    await face.load();
    document.fonts.add(face);

    const W = 443, H = 150;
    const canvas = document.createElement('canvas');
    canvas.width = W;
    canvas.height = H;
    const g = canvas.getContext('2d');
    const red = '#e1003e';

    const key = (x, y, w, h, fill) => {
      g.fillStyle = fill;
      g.beginPath();
      g.roundRect(x, y, w, h, 9);
      g.fill();
      g.fillStyle = 'rgba(255,255,255,0.07)';
      g.beginPath();
      g.roundRect(x + 2, y + 2, w - 4, h / 2 - 2, 7);
      g.fill();
    };
    const tri = (pts, fill) => {
      g.fillStyle = fill;
      g.beginPath();
      g.moveTo(pts[0], pts[1]);
      for (let i = 2; i < pts.length; i += 2) g.lineTo(pts[i], pts[i + 1]);
      g.closePath();
      g.fill();
    };

    // Direction pad centred at (75, 75): keys 36 wide, centre square 36.
    const c = 75, s = 38, half = s / 2, grey = '#3a3d4a', dark = '#1d1f29', mark = '#c9ccd6';
    g.shadowColor = 'rgba(0,0,0,0.45)';
    g.shadowBlur = 6;
    g.shadowOffsetY = 2;
    key(c - half, c - half - s - 2, s, s + 4, grey); // up
    key(c + half - 2, c - half, s + 4, s, grey); // right
    key(c - half, c + half - 2, s, s + 4, grey); // down
    key(c - half - s - 2, c - half, s + 4, s, red); // left
    g.shadowColor = 'transparent';
    g.fillStyle = dark;
    g.fillRect(c - half, c - half, s, s);
    g.fillStyle = '#262935';
    g.beginPath();
    g.arc(c, c, 9, 0, Math.PI * 2);
    g.fill();

    tri([c, c - half - s + 8, c - 8, c - half - s + 20, c + 8, c - half - s + 20], mark); // up arrow
    tri([c + half + s - 8, c, c + half + s - 20, c - 8, c + half + s - 20, c + 8], mark); // right arrow
    tri([c, c + half + s - 8, c - 8, c + half + s - 20, c + 8, c + half + s - 20], mark); // down arrow
    // Skip-back on the red key: a bar and a left-pointing triangle.
    const lx = c - half - s / 2;
    g.fillStyle = '#fff';
    g.fillRect(lx - 10, c - 9, 4, 18);
    tri([lx - 5, c, lx + 10, c - 9, lx + 10, c + 9], '#fff');

    // The name, bold red capitals, filling the rest of the width.
    const text = 'KAVRIMONDE';
    const left = 150, right = W - 4;
    let size = 60;
    g.font = `800 ${size}px Outfit`;
    while (g.measureText(text).width > right - left && size > 10) {
      size -= 1;
      g.font = `800 ${size}px Outfit`;
    }
    g.fillStyle = red;
    g.textBaseline = 'middle';
    g.shadowColor = 'rgba(0,0,0,0.35)';
    g.shadowBlur = 4;
    g.shadowOffsetY = 2;
    g.fillText(text, left, c + 2);
    return canvas.toDataURL('image/png');
  }, font);
  const out = path.join(frontendDir, 'logo.png');
  fs.writeFileSync(out, Buffer.from(png.split(',')[1], 'base64'));
  console.log(`wrote ${out}`);
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
