// Text contrast as a person sees it: every visible text (and placeholder) against the colours
// painted under it, translucent layers and opacity composited down to the page background.
// Background pictures are left out; a gradient counts with each of its colours.

// Runs in the page. Gives back the texts below minRatio.
function lowContrastTexts(minRatio) {
  const parse = (text) => {
    const m = /rgba?\(([^)]*)\)/.exec(text);
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const colours = (image) => (image.match(/rgba?\([^)]*\)/g) ?? []).map(parse);
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const mix = (c, under, opacity) => [0, 1, 2].map((i) => c[i] * opacity + under[i] * (1 - opacity)).concat(1);
  const luminance = (c) => {
    const lin = (v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
  };
  const ratio = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)];
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  const page = parse(getComputedStyle(document.body).backgroundColor);

  // Every colour that may lie under an element's text, with the opacity groups it sits in.
  function grounds(element) {
    const chain = [];
    for (let e = element; e && e !== document.documentElement; e = e.parentElement) chain.unshift(e);
    let under = [page];
    const groups = [];
    for (const e of chain) {
      const style = getComputedStyle(e);
      const opacity = Number(style.opacity);
      if (opacity < 1) groups.push({ opacity, under: under[0] });
      const fill = parse(style.backgroundColor);
      under = under.map((u) => over(fill, u));
      if (style.backgroundImage.includes('gradient')) under = under.flatMap((u) => [u, ...colours(style.backgroundImage).map((g) => over(g, u))]);
    }
    return { under, groups };
  }

  function check(element, colour, text, out) {
    const { under, groups } = grounds(element);
    for (const ground of under) {
      let fg = over(colour, ground);
      let bg = ground;
      for (const g of groups.reverse()) {
        fg = mix(fg, g.under, g.opacity);
        bg = mix(bg, g.under, g.opacity);
      }
      const r = ratio(fg, bg);
      if (r < minRatio) {
        const id = element.id ? `#${element.id}` : `${element.tagName.toLowerCase()}.${[...element.classList].join('.')}`;
        out.push(`${id} "${text.slice(0, 40)}": ${r.toFixed(2)}:1 (text ${fg.slice(0, 3).map(Math.round)}, ground ${bg.slice(0, 3).map(Math.round)})`);
        return;
      }
    }
  }

  const shown = (e) => e.getClientRects().length > 0 && e.checkVisibility({ visibilityProperty: true, opacityProperty: true });
  const out = [];
  for (const e of document.body.querySelectorAll('*')) {
    if (!shown(e)) continue;
    const own = [...e.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();
    if (own !== '') check(e, parse(getComputedStyle(e).color), own, out);
    if ((e.tagName === 'INPUT' || e.tagName === 'TEXTAREA') && e.placeholder && e.value === '') {
      check(e, parse(getComputedStyle(e, '::placeholder').color), e.placeholder, out);
    }
  }
  return out;
}

export function lowContrast(page, minRatio = 4.5) {
  return page.evaluate(lowContrastTexts, minRatio);
}
