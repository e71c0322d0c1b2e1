// "Add versions from a list": a paste box per game. The program reads the list and the preview shows
// the versions it would add and every problem by its line; nothing is stored until "Add" is clicked,
// and an edit of the text asks for a new preview first.
import { call } from './bridge.js';
import { el, errorText } from './dom.js';
import { loadCatalogue } from './state.js';
import { refreshGames } from './render.js';
import { openOverlay, closeOverlay } from './overlays.js';

const MODAL = 'import-list-modal';
const byId = (id) => document.getElementById(id);

let current = null; // { game, previewed: the text the preview is of, or null }

function showPreview(result) {
  const box = byId('import-list-preview-box');
  const versions = Array.isArray(result.versions) ? result.versions : [];
  const problems = Array.isArray(result.problems) ? result.problems : [];
  const items = versions.map((v) => {
    const depots = (v.depotIds || []).map((d, i) => `${d}: ${(v.manifestIds || [])[i] ?? ''}`).join(', ');
    const branch = v.branch && v.branch !== 'public' ? ` (branch ${v.branch})` : '';
    return el(
      'li',
      { class: 'import-version' },
      el('span', { class: 'import-version-name', text: `${v.name}${branch}` }),
      el('span', { class: 'import-version-depots', text: depots }),
    );
  });
  const heading = versions.length === 0 ? 'No version to add.' : `${versions.length} version${versions.length === 1 ? '' : 's'} to add:`;
  // Problems first: they are what to read before adding.
  box.replaceChildren();
  if (problems.length > 0) {
    const lines = problems.map((p) => el('li', { class: 'import-problem', text: p.line > 0 ? `Line ${p.line}: ${p.text}` : String(p.text) }));
    box.append(el('div', { class: 'import-heading', text: 'Problems:' }), el('ul', { class: 'import-problems', role: 'alert' }, ...lines));
  }
  box.append(el('div', { class: 'import-heading', text: heading }), el('ul', { class: 'import-versions' }, ...items));
  const apply = byId('import-list-apply');
  apply.disabled = versions.length === 0;
  apply.textContent = versions.length === 0 ? 'Add' : `Add ${versions.length} version${versions.length === 1 ? '' : 's'}`;
}

function resetPreview() {
  if (!current) return;
  current.previewed = null;
  byId('import-list-preview-box').replaceChildren();
  const apply = byId('import-list-apply');
  apply.disabled = true;
  apply.textContent = 'Add';
}

export function openImportList(game) {
  current = { game, previewed: null };
  byId('import-list-game').textContent = String(game.name ?? '');
  byId('import-list-text').value = '';
  byId('import-list-error').textContent = '';
  resetPreview();
  openOverlay(MODAL);
  byId('import-list-text').focus();
}

async function preview() {
  if (!current) return;
  const button = byId('import-list-preview');
  const text = byId('import-list-text').value;
  byId('import-list-error').textContent = '';
  button.disabled = true;
  try {
    const result = await call('ImportVersions', current.game.folderName, text, false);
    if (!current || byId('import-list-text').value !== text) return;
    current.previewed = text;
    showPreview(result);
  } catch (err) {
    byId('import-list-error').textContent = errorText(err);
  } finally {
    button.disabled = false;
  }
}

async function apply() {
  if (!current || current.previewed === null) return;
  const button = byId('import-list-apply');
  button.disabled = true;
  byId('import-list-error').textContent = '';
  try {
    await call('ImportVersions', current.game.folderName, current.previewed, true);
  } catch (err) {
    byId('import-list-error').textContent = errorText(err);
    button.disabled = false;
    return;
  }
  closeOverlay(MODAL);
  try {
    refreshGames(await loadCatalogue());
  } catch (err) {
    console.error('Failed to refresh the games', errorText(err));
  }
}

export function forgetImportList() {
  current = null;
}

export function wireImportList() {
  byId('import-list-preview').addEventListener('click', preview);
  byId('import-list-apply').addEventListener('click', apply);
  byId('import-list-text').addEventListener('input', resetPreview);
}
