// A controller through the standard Gamepad API (WebKitGTK gives it the pads libmanette finds):
// the D-pad and the left stick move the focus to the nearest element in that direction, A presses
// it, B goes back (closes the card menu or the top overlay, takes back an armed confirmation),
// the shoulder buttons jump between letters and Start opens the settings.

// Buttons of the standard mapping.
const A = 0;
const B = 1;
const LB = 4;
const RB = 5;
const START = 9;
const UP = 12;
const DOWN = 13;
const LEFT = 14;
const RIGHT = 15;

const STICK = 0.5; // how far the stick must lean to count as a direction
const REPEAT_FIRST_MS = 400;
const REPEAT_MS = 130;

const FOCUSABLE = 'button, input, select, textarea, [href], [tabindex]';

let actions = { settings: () => {} };
let held = new Map(); // control -> { since, last }
let running = false;

function visible(e) {
  if (e.disabled || e.hidden || e.closest('[hidden]')) return false;
  const r = e.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return false;
  const style = getComputedStyle(e);
  return style.visibility !== 'hidden';
}

// Where the focus may go: inside the top overlay while one is open, else the view.
function scope() {
  const open = [...document.querySelectorAll('.modal.open')];
  return open.at(-1) ?? document.getElementById('app');
}

function candidates() {
  const root = scope();
  return [...root.querySelectorAll(FOCUSABLE)].filter((e) => e.tabIndex >= -1 && visible(e) && !e.matches('[tabindex="-2"]'));
}

// The nearest candidate in the direction: distance along it, plus a penalty for leaving the line
// (boxes that overlap beside the direction pay none), so a card's own buttons win over a neighbour's.
export function nearest(from, direction, list) {
  const a = from.getBoundingClientRect();
  const ax = a.left + a.width / 2;
  const ay = a.top + a.height / 2;
  let best = null;
  let bestScore = Infinity;
  for (const e of list) {
    if (e === from) continue;
    const b = e.getBoundingClientRect();
    const bx = b.left + b.width / 2;
    const by = b.top + b.height / 2;
    // Across: the gap between the two boxes beside the direction (none when they overlap there).
    const gapX = Math.max(0, b.left - a.right, a.left - b.right);
    const gapY = Math.max(0, b.top - a.bottom, a.top - b.bottom);
    let along;
    let across;
    if (direction === 'up') [along, across] = [a.top - b.bottom + 1, gapX];
    else if (direction === 'down') [along, across] = [b.top - a.bottom + 1, gapX];
    else if (direction === 'left') [along, across] = [a.left - b.right + 1, gapY];
    else [along, across] = [b.left - a.right + 1, gapY];
    // Overlapping boxes: judged by their centres.
    if (along <= 0) {
      const c = direction === 'up' ? ay - by : direction === 'down' ? by - ay : direction === 'left' ? ax - bx : bx - ax;
      if (c <= 1) continue;
      along = 0;
    }
    // Ties (several boxes in line) go to the one whose centre is nearest.
    const centre = direction === 'up' || direction === 'down' ? Math.abs(bx - ax) : Math.abs(by - ay);
    const score = along + 4 * across + centre / 100;
    if (score < bestScore) {
      bestScore = score;
      best = e;
    }
  }
  return best;
}

function move(direction) {
  const list = candidates();
  const from = document.activeElement;
  const inside = from && from !== document.body && scope().contains(from);
  const target = inside ? nearest(from, direction, list) : list[0];
  if (!target) return;
  target.focus({ preventScroll: false });
  target.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

function press() {
  const e = document.activeElement;
  if (!e || e === document.body) {
    move('down');
    return;
  }
  if (e.matches('input[type="checkbox"]')) e.click();
  else if (e.matches('input, textarea')) e.focus();
  else e.click();
}

// B: what Esc does (the card menu, then the top overlay, then an armed confirmation).
function back() {
  const target = document.activeElement && document.activeElement !== document.body ? document.activeElement : document;
  target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
}

function jumpLetter(step) {
  const letters = [...document.querySelectorAll('#alphabet-container .letter.active')];
  if (!letters.length) return;
  const section = document.activeElement?.closest?.('.game-section');
  let at = -1;
  if (section) {
    // The letter of the focused game: the last anchor before it.
    let node = section.previousElementSibling;
    while (node && !node.classList.contains('letter-anchor')) node = node.previousElementSibling;
    const letter = node?.id.replace('letter-target-', '');
    at = letters.findIndex((l) => l.textContent === letter);
  }
  const next = letters[Math.max(0, Math.min(letters.length - 1, at + step))];
  next?.click();
}

function pressed(pad, index) {
  const b = pad.buttons[index];
  return Boolean(b && (b.pressed || b.value > 0.5));
}

// What each control asks for in this frame.
function controls(pad) {
  const x = pad.axes[0] ?? 0;
  const y = pad.axes[1] ?? 0;
  return {
    up: pressed(pad, UP) || y < -STICK,
    down: pressed(pad, DOWN) || y > STICK,
    left: pressed(pad, LEFT) || x < -STICK,
    right: pressed(pad, RIGHT) || x > STICK,
    a: pressed(pad, A),
    b: pressed(pad, B),
    lb: pressed(pad, LB),
    rb: pressed(pad, RB),
    start: pressed(pad, START),
  };
}

const REPEATS = new Set(['up', 'down', 'left', 'right']);

function act(control) {
  document.documentElement.removeAttribute('data-pointer');
  document.documentElement.setAttribute('data-pad', '');
  if (control === 'a') press();
  else if (control === 'b') back();
  else if (control === 'lb') jumpLetter(-1);
  else if (control === 'rb') jumpLetter(1);
  else if (control === 'start') actions.settings();
  else move(control);
}

function poll(now) {
  const pads = (navigator.getGamepads?.() ?? []).filter(Boolean);
  const wanted = {};
  for (const pad of pads) for (const [k, v] of Object.entries(controls(pad))) wanted[k] = wanted[k] || v;
  for (const [control, on] of Object.entries(wanted)) {
    const h = held.get(control);
    if (!on) {
      held.delete(control);
      continue;
    }
    if (!h) {
      held.set(control, { since: now, last: now });
      act(control);
    } else if (REPEATS.has(control) && now - h.since >= REPEAT_FIRST_MS && now - h.last >= REPEAT_MS) {
      h.last = now;
      act(control);
    }
  }
  if (pads.length === 0) {
    running = false;
    held = new Map();
    return;
  }
  requestAnimationFrame(poll);
}

function startPolling() {
  if (running) return;
  running = true;
  requestAnimationFrame(poll);
}

// options: { settings } opens the settings overlay.
export function wireGamepad(options) {
  actions = { ...actions, ...options };
  // The keyboard or the pointer back in hand: the ring gets its usual size.
  for (const type of ['keydown', 'pointerdown']) document.addEventListener(type, () => document.documentElement.removeAttribute('data-pad'), true);
  if (typeof navigator.getGamepads !== 'function') return;
  window.addEventListener('gamepadconnected', startPolling);
  // A pad already connected before the page loaded is only seen once a button is pressed.
  if ((navigator.getGamepads() ?? []).some(Boolean)) startPolling();
}
