// The overlays: shown over the view, one above the other. The keyboard stays inside the top one,
// Esc closes it, and closing gives the focus back to what opened it.
import { icon } from './dom.js';

const FOCUSABLE = 'button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [href], [tabindex]:not([tabindex="-1"])';

// Open overlays, the top one last, each with the element that had the focus when it opened.
const stack = [];
const closers = new Map(); // overlay id -> what closing it does besides hiding it

const byId = (id) => document.getElementById(id);

function focusables(modal) {
  return [...modal.querySelectorAll(FOCUSABLE)].filter((e) => e.getClientRects().length > 0);
}

export function isOpen(id) {
  return stack.some((entry) => entry.id === id);
}

export function openOverlay(id) {
  const modal = byId(id);
  if (!isOpen(id)) stack.push({ id, opener: document.activeElement });
  modal.classList.add('open');
  // The close button is first in every panel: the content's own buttons get the focus first.
  const first = focusables(modal).find((e) => !e.classList.contains('close-btn')) ?? focusables(modal)[0];
  (first ?? modal.querySelector('.modal-panel')).focus();
}

export function closeOverlay(id) {
  const index = stack.findIndex((entry) => entry.id === id);
  byId(id).classList.remove('open');
  if (index < 0) return;
  const [{ opener }] = stack.splice(index, 1);
  closers.get(id)?.();
  // The opener may have been drawn again meanwhile (a resync renders the list); then the top
  // overlay left, if any, takes the focus.
  if (opener && opener.isConnected && opener !== document.body) opener.focus();
  else if (stack.length) openOverlay(stack.at(-1).id);
}

function onKeyDown(event) {
  const top = stack.at(-1);
  if (!top) return;
  const modal = byId(top.id);
  if (event.key === 'Escape') {
    event.preventDefault();
    closeOverlay(top.id);
    return;
  }
  if (event.key !== 'Tab') return;
  const items = focusables(modal);
  if (items.length === 0) {
    event.preventDefault();
    return;
  }
  const at = items.indexOf(document.activeElement);
  let next;
  if (at < 0) next = event.shiftKey ? items.at(-1) : items[0];
  else if (event.shiftKey && at === 0) next = items.at(-1);
  else if (!event.shiftKey && at === items.length - 1) next = items[0];
  if (next) {
    event.preventDefault();
    next.focus();
  }
}

// A focus that lands outside the top overlay (a click on the blurred view) goes back into it.
function onFocusIn(event) {
  const top = stack.at(-1);
  if (!top) return;
  const modal = byId(top.id);
  if (!modal.contains(event.target)) (focusables(modal)[0] ?? modal.querySelector('.modal-panel')).focus();
}

// closeOutside: overlays that a click beside their panel closes as well as the cross.
export function wireOverlays({ onClose = {}, closeOutside = [] } = {}) {
  for (const [id, fn] of Object.entries(onClose)) closers.set(id, fn);
  for (const modal of document.querySelectorAll('.modal')) {
    const cross = modal.querySelector('.close-btn');
    cross.replaceChildren(icon('close'));
    cross.setAttribute('aria-label', 'Close');
    cross.addEventListener('click', () => closeOverlay(modal.id));
    if (closeOutside.includes(modal.id)) {
      modal.addEventListener('click', (event) => {
        if (event.target === modal) closeOverlay(modal.id);
      });
    }
  }
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('focusin', onFocusIn);
}
