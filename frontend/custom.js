// The "Add version" overlay: a name and a manifest id per depot (the depots Steam names for the
// game), or depot id and manifest id pairs when Steam's depots are not known. The program checks
// the input; its refusal names every wrong field ("name", "depotIds[1]", "manifestIds") and each
// text goes under its field.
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

// Each text on a line of its own: the overlay's own line can get more than one.
const say = (line, text) => line.append(el('div', { text }));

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
// entry i lands under the row it came from; missing: the empty half of each pair given only one.
function collect() {
  const depots = [];
  const manifests = [];
  const depotRows = [];
  const manifestRows = [];
  const missing = [];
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
    if (row.depot && (depot === '') !== (manifest === '')) {
      missing.push(depot === '' ? { line: row.depotError, input: row.depot } : { line: row.manifestError, input: row.manifest });
    }
  }
  return { rows: current.rows, depots, manifests, depotRows, manifestRows, missing };
}

// Where the refusal of a field goes: { line, input }, or null for the overlay's own line.
function placeOf(name, lists) {
  const m = /^(name|depotIds|manifestIds)(?:\[(\d+)\])?$/.exec(name ?? '');
  if (!m) return null;
  const [, field, index] = m;
  if (field === 'name') return { line: byId('add-version-name-error'), input: byId('add-version-name') };
  // The manifest ids as a whole: the counts differ, which the first half-given pair shows.
  if (index === undefined) return (field === 'manifestIds' && lists.missing[0]) || null;
  const row = (field === 'depotIds' ? lists.depotRows : lists.manifestRows)[Number(index)];
  if (!row) return null;
  return field === 'depotIds' && row.depot ? { line: row.depotError, input: row.depot } : { line: row.manifestError, input: row.manifest };
}

// A refused input: every text goes under the field it names, and the first of those fields on the
// page takes the focus.
function showRefusal(err, lists) {
  const refused = err?.kind === Kind.invalidArgument;
  const problems = refused && Array.isArray(err.fields) ? err.fields : [{ field: refused ? err.field : '', text: errorText(err) }];
  const wrong = new Set();
  for (const { field, text } of problems) {
    const place = placeOf(field, lists);
    say(place ? place.line : byId('add-version-error'), text);
    if (place) wrong.add(place.input);
  }
  const inputs = [byId('add-version-name'), ...lists.rows.flatMap((row) => (row.depot ? [row.depot, row.manifest] : [row.manifest]))];
  inputs.find((input) => wrong.has(input))?.focus();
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
