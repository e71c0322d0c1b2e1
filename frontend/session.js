// The page's side of a play session: following it while it runs (its card shows the wait for the
// game, the question whether to keep waiting when it has not appeared for a while, and End session,
// drawn from the store), and finding a running session again after the page was reloaded.
import { call } from './bridge.js';
import { sleep, errorText, ARM_MS } from './dom.js';
import { state, setRunning, setSession, updateSession, updateCard, runKey } from './state.js';

const POLL_MS = 1000;

export async function endSession() {
  const session = state.session;
  if (!session || session.ending || session.state === 'restoring') return;
  // Once the game shows, ending puts the current install back under it: a second click confirms.
  if (session.state === 'running' && !session.armed) {
    clearTimeout(session.armTimer);
    const armTimer = setTimeout(() => {
      if (state.session === session) updateSession({ armed: false });
    }, ARM_MS);
    updateSession({ armed: true, armTimer });
    return;
  }
  clearTimeout(session.armTimer);
  updateSession({ armed: false, ending: true });
  try {
    await call('EndPlaySession', session.folderName);
  } catch (err) {
    console.error('Failed to end the session', errorText(err));
    if (state.session === session) updateSession({ ending: false });
  }
}

// The answer "keep waiting" to the question on the card: asked again later if the game still has
// not appeared.
export async function keepWaiting() {
  const session = state.session;
  if (!session || !session.askKeepWaiting || session.answering) return;
  updateSession({ answering: true });
  try {
    await call('KeepWaitingForGame', session.folderName);
    if (state.session === session) updateSession({ askKeepWaiting: false, answering: false });
  } catch (err) {
    console.error('Failed to keep waiting for the game', errorText(err));
    if (state.session === session) updateSession({ answering: false });
  }
}

// Follows the session of the version until stop() (the page's own Play call has returned) or, with
// endsWhenGone, until the program no longer reports it.
function follow(folderName, versionName, { endsWhenGone, initial = 'starting' }) {
  const session = { folderName, versionName, state: initial, armed: false, ending: false, done: false };
  setSession(session);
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
        const asking = Boolean(now.askKeepWaiting);
        if (session.state !== String(now.state) || session.steamUpdating !== Boolean(now.steamUpdating) ||
            (session.askKeepWaiting !== asking && !session.answering)) {
          updateSession({ state: String(now.state), steamUpdating: Boolean(now.steamUpdating), askKeepWaiting: asking });
        }
      } else if (endsWhenGone) {
        break;
      }
      await sleep(POLL_MS);
    }
  })();
  return {
    gone,
    stop() {
      if (session.done) return;
      session.done = true;
      clearTimeout(session.armTimer);
      if (state.session === session) setSession(null);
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
  const key = runKey(folderName, versionName);
  setRunning(true, folderName);
  updateCard(key, { phase: 'running', installed: true });
  const watch = follow(folderName, versionName, { endsWhenGone: true, initial: String(running.state) });
  await watch.gone;
  watch.stop();
  setRunning(false, null);
  updateCard(key, { phase: 'closed' });
  await sleep(1500);
  updateCard(key, { phase: 'idle' });
}
