// The "Add version" overlay: a name and a manifest id per depot (the depots Steam names for the
// game), or depot id and manifest id pairs when Steam's depots are not known. The program checks
// the input; its refusal names the field ("name", "depotIds[1]", "manifestIds") and the text goes
// under that field.
import { call } from './bridge.js';
import { el, errorText } from './dom.js';
import { Kind } from './errors.js';
import { loadCatalogue } from './state.js';
import { refreshGames } from './render.js';
import { openOverlay, closeOverlay } from './overlays.js';

const MODAL = 'add-version-modal';
const byId = (id) => document.getElementById(id);

// The game the overlay is open for, and its rows: { depot (input or fixed id), manifest, errors }.
let current = null;

let fieldCount = 0;

function fieldWithError(label, input) {
  fieldCount += 1;
  input.id = `add-version-field-${fieldCount}`;
  const error = el('div', { class: 'field-error', role: 'alert', id: `${input.id}-error` });
  input.setAttribute('aria-describedby', error.id);
  return { group: el('div', { class: 'input-group' }, el('label', { for: input.id, text: label }), input, error), error };
}

const idInput = (placeholder) => el('input', { type: 'text', inputmode: 'numeric', placeholder, autocomplete: 'off', spellcheck: 'false' });

function knownRow(depot) {
  const manifest = idInput('Manifest id');
  manifest.classList.add('manifest-input');
  const m = fieldWithError(`${depot.name || 'Depot'} (${depot.id})`, manifest);
  m.group.querySelector('label').classList.add('depot-name');
  return { node: el('div', { class: 'depot-row' }, m.group), depotId: depot.id, manifest, depotError: m.error, manifestError: m.error };
}

function pairRow() {
  const depot = idInput('Depot id');
  depot.classList.add('depot-input');
  const manifest = idInput('Manifest id');
  manifest.classList.add('manifest-input');
  const d = fieldWithError('Depot Id', depot);
  const m = fieldWithError('Manifest Id', manifest);
  return { node: el('div', { class: 'depot-row' }, d.group, m.group), depot, manifest, depotError: d.error, manifestError: m.error };
}

function addPairRow() {
  const row = pairRow();
  current.rows.push(row);
  byId('add-version-rows').append(row.node);
  return row;
}

function clearErrors() {
  byId('add-version-name-error').textContent = '';
  byId('add-version-error').textContent = '';
  for (const row of current.rows) {
    row.depotError.textContent = '';
    row.manifestError.textContent = '';
  }
}

export function openAddVersion(game) {
  const depots = Array.isArray(game.depots) ? game.depots : [];
  current = { game, known: depots.length > 0, rows: [] };
  byId('add-version-game').textContent = String(game.name ?? '');
  byId('add-version-intro').textContent = current.known
    ? 'Give the version a name and the manifest id of each depot it needs.'
    : "Steam's depots of this game are not known: give each depot id with its manifest id.";
  byId('add-version-name').value = '';
  byId('add-version-rows').replaceChildren();
  if (current.known) {
    for (const depot of depots) {
      const row = knownRow(depot);
      current.rows.push(row);
      byId('add-version-rows').append(row.node);
    }
  } else {
    addPairRow();
  }
  byId('add-version-row-btn').hidden = current.known;
  const save = byId('add-version-save');
  save.removeAttribute('aria-disabled');
  save.textContent = 'Add Version';
  clearErrors();
  openOverlay(MODAL);
  byId('add-version-name').focus();
}

// The lists as typed, each entry remembering its row (empty entries left out), so a refusal of
// entry i lands under the row it came from.
function collect() {
  const depots = [];
  const manifests = [];
  const depotRows = [];
  const manifestRows = [];
  for (const row of current.rows) {
    const manifest = row.manifest.value.trim();
    const depot = row.depot ? row.depot.value.trim() : row.depotId;
    // A Steam depot without a manifest id is not part of this version.
    if (!row.depot && manifest === '') continue;
    if (depot !== '') {
      depots.push(depot);
      depotRows.push(row);
    }
    if (manifest !== '') {
      manifests.push(manifest);
      manifestRows.push(row);
    }
  }
  return { depots, manifests, depotRows, manifestRows };
}

// A refused input: the text goes under the field it names ("name", "depotIds[1]", "manifestIds").
function showRefusal(err, lists) {
  const text = errorText(err);
  const m = err?.kind === Kind.invalidArgument ? /^(name|depotIds|manifestIds)(?:\[(\d+)\])?$/.exec(err.field ?? '') : null;
  if (!m) {
    byId('add-version-error').textContent = text;
    return;
  }
  const [, field, index] = m;
  if (field === 'name') {
    byId('add-version-name-error').textContent = text;
    return;
  }
  const rows = field === 'depotIds' ? lists.depotRows : lists.manifestRows;
  const row = index === undefined ? undefined : rows[Number(index)];
  if (!row) {
    byId('add-version-error').textContent = text;
    return;
  }
  (field === 'depotIds' ? row.depotError : row.manifestError).textContent = text;
  (field === 'depotIds' && row.depot ? row.depot : row.manifest).focus();
}

async function save() {
  if (!current) return;
  const button = byId('add-version-save');
  if (button.getAttribute('aria-disabled') === 'true') return;
  clearErrors();
  const lists = collect();
  const { game } = current;
  // Busy but focusable: the keyboard stays on the button while the program checks the input.
  button.setAttribute('aria-disabled', 'true');
  button.textContent = 'Adding...';
  try {
    await call('AddCustomVersion', game.folderName, byId('add-version-name').value, lists.depots, lists.manifests);
  } catch (err) {
    showRefusal(err, lists);
    button.removeAttribute('aria-disabled');
    button.textContent = 'Add Version';
    return;
  }
  closeOverlay(MODAL);
  try {
    refreshGames(await loadCatalogue());
  } catch (err) {
    console.error('Failed to refresh the games', errorText(err));
  }
}

export function forgetAddVersion() {
  current = null;
}

export function wireAddVersion() {
  byId('add-version-save').addEventListener('click', save);
  byId('add-version-row-btn').addEventListener('click', () => addPairRow().depot.focus());
  byId('add-version-modal').addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.target.tagName === 'INPUT') save();
  });
}
