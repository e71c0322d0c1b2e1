// The page's side of a play session: the locks while it runs, what the card of the version being
// played shows (waiting for the game to appear, End session), and finding a running session again
// after the page was reloaded.
import { call } from './bridge.js';
import { el, setLabel, sleep, errorText, ARM_MS } from './dom.js';
import { state, versionFolderName } from './state.js';
import { setSessionGame } from './render.js';

const POLL_MS = 1000;

const NOTES = {
  starting: 'Waiting for the game to start...',
  running: 'The game is running.',
  restoring: 'Putting your current install back...',
};

// The session the page follows: { folderName, versionName, state, done }; null when none.
let current = null;

function playButtons() {
  return [...document.querySelectorAll('button')].filter((b) => b.textContent.includes('Play'));
}

// Everything that would act on the game being played, or move its files, waits for the session.
export function lockForSession(folderName) {
  state.running = true;
  setSessionGame(folderName);
  for (const b of playButtons()) b.disabled = true;
  document.getElementById('change-dir-btn').disabled = true;
}

export function unlockAfterSession() {
  state.running = false;
  setSessionGame(null);
  for (const b of playButtons()) b.disabled = false;
  document.getElementById('change-dir-btn').disabled = false;
}

function sessionCard() {
  if (!current) return null;
  for (const card of document.querySelectorAll('#main-content .version-card')) {
    if (card.dataset.folder === current.folderName && versionFolderName(card.dataset.version, state.settings) === current.versionName) return card;
  }
  return null;
}

async function endSession(button) {
  const session = current;
  if (!session || button.disabled) return;
  // Once the game shows, ending puts the current install back under it: a second click confirms.
  if (session.state === 'running' && !button.classList.contains('armed')) {
    button.classList.add('armed');
    button.textContent = 'Click again to end';
    clearTimeout(button.armTimer);
    button.armTimer = setTimeout(() => {
      button.classList.remove('armed');
      button.textContent = 'End session';
    }, ARM_MS);
    return;
  }
  clearTimeout(button.armTimer);
  button.classList.remove('armed');
  button.textContent = 'Ending...';
  button.disabled = true;
  try {
    await call('EndPlaySession', session.folderName);
  } catch (err) {
    console.error('Failed to end the session', errorText(err));
    button.textContent = 'End session';
    button.disabled = false;
  }
}

function makeBar() {
  const end = el('button', { class: 'end-session-btn', type: 'button', text: 'End session' });
  end.addEventListener('click', () => endSession(end));
  return el('div', { class: 'session-bar' }, el('span', { class: 'session-note', role: 'status' }), end);
}

// Shows the session's state on its card (when the card is built).
function paint() {
  const card = sessionCard();
  if (!card) return;
  let bar = card.querySelector('.session-bar');
  if (current.done) {
    bar?.remove();
    return;
  }
  if (!bar) {
    bar = makeBar();
    card.append(bar);
  }
  bar.querySelector('.session-note').textContent = NOTES[current.state] ?? NOTES.starting;
  const end = bar.querySelector('.end-session-btn');
  end.hidden = current.state === 'restoring';
  if (current.state === 'restoring') end.disabled = true;
}

// A card built while a session runs (a section opened, a list drawn again) shows it too.
export function decorateCard(card, main) {
  if (!current || current.done) return;
  if (card.dataset.folder !== current.folderName || versionFolderName(card.dataset.version, state.settings) !== current.versionName) return;
  setLabel(main, null, 'Running...');
  main.disabled = true;
  paint();
}

// Follows the session of the version until stop() (the page's own Play call has returned) or, with
// endsWhenGone, until the program no longer reports it.
function follow(folderName, versionName, { endsWhenGone, initial = 'starting' }) {
  const session = { folderName, versionName, state: initial, done: false };
  current = session;
  paint();
  const gone = (async () => {
    while (!session.done) {
      let now;
      try {
        now = await call('GetPlaySession');
      } catch (err) {
        console.error('Failed to read the play session', err);
        await sleep(POLL_MS);
        continue;
      }
      if (session.done) break;
      if (now && now.folderName === folderName && now.versionName === versionName) {
        session.state = String(now.state);
        paint();
      } else if (endsWhenGone) {
        break;
      }
      await sleep(POLL_MS);
    }
  })();
  return {
    gone,
    // The card's main button as drawn now (the list may have been drawn again since the start).
    mainButton: () => (current === session ? sessionCard()?.querySelector('.action-btn') ?? null : null),
    stop() {
      if (current !== session) return;
      session.done = true;
      paint();
      current = null;
    },
  };
}

// The page's own Play: shown on its card until the call returns.
export function watchSession(folderName, versionName) {
  return follow(folderName, versionName, { endsWhenGone: false });
}

// After a reload the program may still be in a session that this page did not start: show it
// again, and let it end as a session of the page would.
export async function resumeSession() {
  if (state.running) return;
  let running;
  try {
    running = await call('GetPlaySession');
  } catch (err) {
    console.error('Failed to read the play session', err);
    return;
  }
  if (!running || state.running) return;
  const folderName = String(running.folderName);
  const versionName = String(running.versionName);
  lockForSession(folderName);
  const watch = follow(folderName, versionName, { endsWhenGone: true, initial: String(running.state) });
  const card = sessionCard();
  if (card) decorateCard(card, card.querySelector('.action-btn'));
  await watch.gone;
  const main = watch.mainButton();
  watch.stop();
  unlockAfterSession();
  if (!main) return;
  setLabel(main, null, 'Closed');
  main.disabled = true;
  await sleep(1500);
  setLabel(main, 'play', ' Play');
  main.classList.add('installed');
  main.disabled = false;
}
