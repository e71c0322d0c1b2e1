// Where the keyboard is. Two rules for the whole page:
//  - the ring shows on every focused element unless the pointer put the focus there;
//  - the focus never falls to <body>: when the focused element leaves the page or stops taking the
//    focus, what replaced it takes it (data-fback names its data-fkey), else the same control drawn
//    again (the same data-fkey), else its game's header, else the search field.

let last = null; // { node, fkey, fback, section }

function remember(node) {
  if (!(node instanceof HTMLElement) || node === document.body) return;
  last = { node, fkey: node.dataset.fkey ?? '', fback: node.dataset.fback ?? '', section: node.closest('.game-section')?.id ?? '' };
}

const byFkey = (fkey) => (fkey ? [...document.querySelectorAll('[data-fkey]')].find((n) => n.dataset.fkey === fkey && usable(n)) : null);

function usable(node) {
  return node.isConnected && !node.disabled && !node.closest('[hidden]') && node.getClientRects().length > 0;
}

function restore() {
  if (!last || document.activeElement !== document.body) return;
  if (usable(last.node)) return;
  const section = last.section ? document.getElementById(last.section)?.querySelector('.game-header') : null;
  const open = [...document.querySelectorAll('.modal.open')].at(-1);
  const target = byFkey(last.fback) ?? byFkey(last.fkey) ?? (open ? open.querySelector('.modal-panel') : null) ?? section ?? document.getElementById('game-search');
  if (target && usable(target)) target.focus({ preventScroll: true });
}

// Focuses a control by its data-fkey (after a redraw that replaced it).
export function focusKey(fkey) {
  const node = byFkey(fkey);
  if (node) node.focus({ preventScroll: true });
  return Boolean(node);
}

export function wireFocus() {
  const root = document.documentElement;
  document.addEventListener('pointerdown', () => root.setAttribute('data-pointer', ''), true);
  document.addEventListener('keydown', () => root.removeAttribute('data-pointer'), true);
  document.addEventListener('focusin', (event) => remember(event.target));
  // After any change of the page: the focused element may have gone with it.
  new MutationObserver(() => queueMicrotask(restore)).observe(document.body, {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ['disabled', 'hidden'],
  });
}
