// Small DOM helpers. Every text goes in through textContent and every handler through
// addEventListener, so catalogue and backend texts can never become markup or code.

export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child);
  }
  return node;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

// Fixed drawings only; nothing from the catalogue reaches these.
const ICONS = {
  play: [['path', { d: 'M7 4.5v15l12-7.5z', fill: 'currentColor', stroke: 'none' }]],
  download: [['path', { d: 'M12 4v11' }], ['path', { d: 'M7 10.5l5 5 5-5' }], ['path', { d: 'M5 20h14' }]],
  save: [
    ['path', { d: 'M5 3h11l3 3v13a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2z' }],
    ['path', { d: 'M8 3v5h7V3' }],
    ['rect', { x: '8', y: '13', width: '8', height: '6', rx: '1' }],
  ],
  trash: [
    ['path', { d: 'M4 7h16' }],
    ['path', { d: 'M9 7V4h6v3' }],
    ['path', { d: 'M6 7l1 13h10l1-13' }],
    ['path', { d: 'M10 11v6M14 11v6' }],
  ],
  info: [['circle', { cx: '12', cy: '12', r: '9' }], ['path', { d: 'M12 11v6' }], ['path', { d: 'M12 7.5v.5' }]],
  check: [['path', { d: 'M5 12.5l4.5 4.5L19 7.5' }]],
  alert: [['circle', { cx: '12', cy: '12', r: '9' }], ['path', { d: 'M12 7.5v5.5' }], ['path', { d: 'M12 16.5v.5' }]],
  close: [['path', { d: 'M6 6l12 12M18 6L6 18' }]],
  more: [
    ['circle', { cx: '5.5', cy: '12', r: '1.2', fill: 'currentColor' }],
    ['circle', { cx: '12', cy: '12', r: '1.2', fill: 'currentColor' }],
    ['circle', { cx: '18.5', cy: '12', r: '1.2', fill: 'currentColor' }],
  ],
};

const iconCache = new Map();

export function icon(name) {
  let template = iconCache.get(name);
  if (!template) {
    template = document.createElementNS(SVG_NS, 'svg');
    template.setAttribute('viewBox', '0 0 24 24');
    template.setAttribute('width', '16');
    template.setAttribute('height', '16');
    template.setAttribute('fill', 'none');
    template.setAttribute('stroke', 'currentColor');
    template.setAttribute('stroke-width', '2');
    template.setAttribute('stroke-linecap', 'round');
    template.setAttribute('stroke-linejoin', 'round');
    template.setAttribute('aria-hidden', 'true');
    template.setAttribute('class', `icon icon-${name}`);
    for (const [tag, attrs] of ICONS[name]) {
      const part = document.createElementNS(SVG_NS, tag);
      for (const [k, v] of Object.entries(attrs)) part.setAttribute(k, v);
      template.append(part);
    }
    iconCache.set(name, template);
  }
  return template.cloneNode(true);
}

// Replaces a button's content by an optional icon and a text.
export function setLabel(button, iconName, text) {
  if (iconName) button.replaceChildren(icon(iconName), text);
  else button.replaceChildren(text);
}

// How long a two-click action stays armed.
export const ARM_MS = 3000;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A rejected bridge call's own text ({text, kind, field}, or a plain text).
export { rawText as errorText } from './errors.js';

// The cover image: only http(s) addresses, escaped for CSS url().
export function coverImage(imageUrl) {
  if (typeof imageUrl !== 'string' || imageUrl === '') return '';
  let parsed;
  try {
    parsed = new URL(imageUrl);
  } catch {
    return '';
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return '';
  const escaped = parsed.href.replace(/["\\\u0000-\u001f\u007f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `);
  return `url("${escaped}")`;
}
