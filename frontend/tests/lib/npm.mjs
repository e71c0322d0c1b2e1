// The suite's npm packages live outside the page files: scripts/page-tests installs them with
// `npm ci` into build/npm (or KV_NPM_DIR) from the committed lock.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const frontendDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const repoDir = path.resolve(frontendDir, '..');
export const npmDir = process.env.KV_NPM_DIR || path.join(repoDir, 'build', 'npm');

const require = createRequire(path.join(npmDir, 'package.json'));
export const { chromium } = require('playwright-core');

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
