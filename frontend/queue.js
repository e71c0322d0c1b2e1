// The download queue under the dashboard's top row: each version waiting, running, paused, failed
// or waiting for the network (it goes on by itself once Steam answers), in the order they run, with pause/resume, up/down and remove (which asks whether what
// was fetched goes too), and "Pause all". It draws from the store's queue, which the program's
// "queue-changed" events and GetQueue fill; progress between those comes from the
// "download-progress" events. An item no run has sized yet shows what its version's card shows (the
// build's size and what a download would fetch), once the program knows it.
import { call, on } from './bridge.js';
import { el, errorText } from './dom.js';
import { state, setQueue, subscribe, cardState, updateCard, versionFolderPath } from './state.js';
import { formatBytes, refetchCatalogue } from './versions.js';
import { buildFacts } from './render.js';

const STATE_TEXT = { queued: 'Queued', running: 'Downloading', paused: 'Paused', failed: 'Failed', 'waiting-for-network': 'Waiting for the network' };
// On the card of a download the lost connection holds up.
export const NETWORK_TEXT = 'Waiting for the network; the download goes on by itself';
// Items that have not stopped: Pause (and Pause all) applies to them.
const active = (item) => item.state === 'queued' || item.state === 'running' || item.state === 'waiting-for-network';
// The item whose Remove asks "keep or delete the files?", by its key.
let confirming = null;
// "queue-changed" events heard so far: a GetQueue answer that one overtook is older than it.
let heard = 0;

const keyOf = (item) => `${item.folderName}/${item.versionName}`;

async function act(method, ...args) {
  try {
    await call(method, ...args);
  } catch (err) {
    console.error(`${method} failed`, errorText(err));
  }
}

// The last first: a queued one is paused before the running one's pause could start it.
async function pauseAll() {
  const items = [...state.queue].reverse().filter(active);
  for (const item of items) await act('PauseDownload', item.folderName, item.versionName);
}

function sizes(item) {
  // Not sized by a run yet: the version card's numbers, in the card's words.
  if (item.expected) return buildFacts({ buildBytes: item.expected.bytes, bytesToFetch: item.expected.toFetch });
  const parts = [];
  if (item.bytesTotal > 0) parts.push(`${formatBytes(item.bytesDone)} of ${formatBytes(item.bytesTotal)}`);
  if (item.bytesTotal > 0) parts.push(`to fetch ${formatBytes(item.bytesToFetch)}`);
  if (item.bytesOnDisk > 0) parts.push(`on disk ${formatBytes(item.bytesOnDisk)}`);
  return parts.join(' · ');
}

function row(item, index, count) {
  const key = keyOf(item);
  const fraction = item.bytesTotal > 0 ? Math.min(1, item.bytesDone / item.bytesTotal) : 0;
  const pausable = active(item);
  const toggle = el('button', {
    class: 'queue-btn queue-toggle',
    type: 'button',
    text: pausable ? 'Pause' : item.state === 'failed' ? 'Retry' : 'Resume',
    onclick: () => act(pausable ? 'PauseDownload' : 'ResumeDownload', item.folderName, item.versionName),
  });
  const up = el('button', { class: 'queue-btn queue-up', type: 'button', text: '↑', title: 'Move up', 'aria-label': 'Move up', disabled: index === 0, onclick: () => act('MoveInQueue', item.folderName, item.versionName, index - 1) });
  const down = el('button', { class: 'queue-btn queue-down', type: 'button', text: '↓', title: 'Move down', 'aria-label': 'Move down', disabled: index === count - 1, onclick: () => act('MoveInQueue', item.folderName, item.versionName, index + 1) });
  const remove = el('button', {
    class: 'queue-btn queue-remove',
    type: 'button',
    text: 'Remove',
    onclick: () => {
      confirming = confirming === key ? null : key;
      draw();
    },
  });
  const confirm =
    confirming === key
      ? el(
          'div',
          { class: 'queue-confirm' },
          el('span', { text: 'Remove from the queue:' }),
          el('button', { class: 'queue-btn queue-keep', type: 'button', text: 'Keep files', onclick: () => removeItem(item, false) }),
          el('button', { class: 'queue-btn queue-delete', type: 'button', text: 'Delete files', onclick: () => removeItem(item, true) }),
        )
      : null;
  // Through the style object: the page's policy refuses inline style attributes.
  const fill = el('div', { class: 'queue-fill' });
  fill.style.width = `${Math.round(fraction * 100)}%`;
  const error = item.state === 'failed' && item.error ? el('div', { class: 'queue-error', text: item.error }) : null;
  return el(
    'li',
    { class: `queue-item queue-${item.state}`, 'data-key': key },
    el(
      'div',
      { class: 'queue-line' },
      el('span', { class: 'queue-name', text: `${item.folderName} ${item.versionName}` }),
      el('span', { class: 'queue-state', text: STATE_TEXT[item.state] ?? item.state }),
    ),
    el('div', { class: 'queue-bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(Math.round(fraction * 100)) }, fill),
    el('div', { class: 'queue-sizes', text: sizes(item) }),
    error,
    el('div', { class: 'queue-actions' }, toggle, up, down, remove),
    confirm,
  );
}

async function removeItem(item, discard) {
  confirming = null;
  await act('RemoveFromQueue', item.folderName, item.versionName, discard);
  draw();
}

function draw() {
  const root = document.getElementById('download-queue');
  if (!root) return;
  const items = state.queue;
  root.hidden = items.length === 0;
  const anyActive = items.some(active);
  root.replaceChildren(
    el(
      'div',
      { class: 'queue-head' },
      el('span', { class: 'queue-title', text: `Downloads (${items.length})` }),
      el('button', { class: 'queue-btn queue-pause-all', type: 'button', text: 'Pause all', disabled: !anyActive, onclick: pauseAll }),
    ),
    el('ol', { class: 'queue-list' }, ...items.map((item, i) => row(item, i, items.length))),
  );
}

// The empty section the dashboard places; drawn whenever the queue changes.
export function queueSection() {
  return el('section', { id: 'download-queue', class: 'download-queue', 'aria-label': 'Download queue', hidden: true });
}

export async function loadQueue() {
  const before = heard;
  try {
    const items = await call('GetQueue');
    if (heard === before) setQueue(items);
  } catch (err) {
    console.error('Failed to read the download queue', errorText(err));
  }
  draw();
}

// A running item's bytes between the queue's own events.
function onProgress(data) {
  const item = state.queue.find((i) => i.folderName === data?.folderName && i.versionName === data?.versionName);
  if (!item || item.state !== 'running') return;
  item.bytesDone = Number(data.bytesDone) || item.bytesDone;
  item.bytesTotal = Number(data.bytesTotal) || item.bytesTotal;
  draw();
}

// Cards whose download the queue holds follow it: waiting, failed, paused or gone (done or removed).
async function followCards() {
  let done = false;
  for (const [key, cs] of state.cards) {
    if (!cs.queued || (cs.phase !== 'downloading' && cs.phase !== 'cancelling')) continue;
    const item = state.queue.find((i) => `${i.folderName}/${i.versionName}` === key);
    if (item && active(item)) continue;
    if (item?.state === 'failed') {
      updateCard(key, { phase: 'failed', queued: false, fraction: 0, note: { text: item.error, tone: 'error' }, damaged: null });
    } else if (item?.state === 'paused') {
      updateCard(key, { phase: 'idle', queued: false, fraction: 0, note: { text: 'Paused', tone: 'note' }, damaged: null });
    } else {
      updateCard(key, { phase: 'checking', queued: false });
      let installed = false;
      try {
        installed = Boolean(await call('IsVersionDownloaded', versionFolderPath(state.settings, cs.folderName, cs.folder)));
      } catch (err) {
        console.error('Failed to ask whether the version is downloaded', errorText(err));
      }
      const note = installed || !cardState(key)?.cancelRequested ? null : { text: 'Cancelled', tone: 'note' };
      updateCard(key, { phase: 'idle', installed, fraction: 0, cancelRequested: false, note, damaged: null });
      done = done || installed;
    }
  }
  if (done) await refetchCatalogue();
}

// A card whose download waits for the network says so, and waits as a queued one does (no stall
// note; Cancel takes it out of the queue) until the queue runs it again.
function followNetwork() {
  for (const item of state.queue) {
    const key = keyOf(item);
    const cs = cardState(key);
    if (!cs || (cs.phase !== 'downloading' && cs.phase !== 'cancelling')) continue;
    const waiting = item.state === 'waiting-for-network';
    if (waiting && !cs.network) {
      updateCard(key, { network: { queued: Boolean(cs.queued) }, queued: true, stalled: false, text: NETWORK_TEXT });
    } else if (!waiting && cs.network) {
      updateCard(key, { queued: cs.network.queued, network: null, heardAt: Date.now(), text: item.state === 'running' ? 'Resuming...' : 'Queued' });
    }
  }
}

export function wireQueue() {
  on('queue-changed', (list) => {
    heard += 1;
    setQueue(list);
    followNetwork();
    followCards();
  });
  on('download-progress', onProgress);
  // The builds' headers came in or were measured again: items no run has sized show them.
  on('builds-changed', () => {
    if (state.queue.some((item) => !(item.bytesTotal > 0))) loadQueue();
  });
  subscribe((topic) => {
    if (topic === 'queue') draw();
  });
}
