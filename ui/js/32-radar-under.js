// What lies under the radar: a picture of the page's own layers beneath its canvas, drawn into an opaque canvas under
// each frame. Without GPU compositing a transparent canvas that changes every frame has the compositor blend it over
// every layer beneath it again on every frame, most of the cost of a shown radar; over an opaque one it draws nothing
// beneath. The picture is the page drawing itself: the computed look of every layer under the canvas (the root's
// colour, the body's fixed backgrounds, each box the canvas sits in with its pseudo-elements) copied into an SVG
// image and drawn once per skin, palette, size and place. Until it is ready (a new skin, size or place) the radar
// draws into its transparent canvas as before. The dark skin's aurora, a canvas behind the page turned a step at a
// time (20-skins.js), is copied in at each of its steps; a body layer the compositor animates keeps the radar on its
// transparent canvas.

const radarUnder = {
  solid: null,
  off: null,
  sx: null,
  on: false,
  // The picture ready to draw, in the canvas's pixels, and what it was made for.
  key: '',
  canvas: null,
  // A picture being made, and the parts of the last one made.
  busy: false,
  failed: '',
  parts: null,
  auroraAt: '',
  photos: new Map(),
};

// The properties that paint a box (its content aside): copied from the page's computed style onto each copy.
const UNDER_PROPS = [
  'box-sizing',
  'background-color',
  'background-image',
  'background-position-x',
  'background-position-y',
  'background-size',
  'background-repeat',
  'background-attachment',
  'background-origin',
  'background-clip',
  'background-blend-mode',
  'border-top-width',
  'border-right-width',
  'border-bottom-width',
  'border-left-width',
  'border-top-style',
  'border-right-style',
  'border-bottom-style',
  'border-left-style',
  'border-top-color',
  'border-right-color',
  'border-bottom-color',
  'border-left-color',
  'border-top-left-radius',
  'border-top-right-radius',
  'border-bottom-right-radius',
  'border-bottom-left-radius',
  'border-image-source',
  'border-image-slice',
  'border-image-width',
  'border-image-outset',
  'border-image-repeat',
  'box-shadow',
  'opacity',
  'filter',
  'backdrop-filter',
  'clip-path',
  'mask-image',
  'mix-blend-mode',
  'isolation',
  'transform',
  'transform-origin',
  'overflow-x',
  'overflow-y',
  'overflow-clip-margin',
  'z-index',
];

function underEscape(s) {
  return s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

// The page's pictures (the photo skins' photos) as data: an SVG image loads nothing from outside itself.
function underPhoto(url) {
  let p = radarUnder.photos.get(url);
  if (!p) {
    p = fetch(url)
      .then((r) => (r.ok ? r.blob() : null))
      .then(
        (b) =>
          b &&
          new Promise((ok) => {
            const rd = new FileReader();
            rd.onload = () => ok(rd.result);
            rd.onerror = () => ok(null);
            rd.readAsDataURL(b);
          }),
      )
      .catch(() => null);
    radarUnder.photos.set(url, p);
  }
  return p;
}

// One box's paint as a style attribute: where it is (in the viewport), its size and the properties above.
async function underStyle(cs, box) {
  let s = `position:absolute;margin:0;padding:0;left:${box.x}px;top:${box.y}px;width:${box.w}px;height:${box.h}px;`;
  for (const p of UNDER_PROPS) {
    let v = cs.getPropertyValue(p);
    if (p === 'box-sizing') v = 'border-box';
    if (p === 'z-index' && v === 'auto') continue;
    s += p + ':' + v + ';';
  }
  const urls = s.match(/url\("(?!data:)[^"]*"\)/g) || [];
  for (const u of new Set(urls)) {
    const data = await underPhoto(u.slice(5, -2));
    if (data) s = s.split(u).join(`url("${data}")`);
  }
  return s;
}

// A pseudo-element's box: absolutely placed in its owner (or, fixed, in the viewport), its size as laid out.
function underPseudoBox(cs) {
  const n = (p) => parseFloat(cs.getPropertyValue(p)) || 0;
  const bw =
    n('width') +
    (cs.boxSizing === 'border-box'
      ? 0
      : n('padding-left') + n('padding-right') + n('border-left-width') + n('border-right-width'));
  const bh =
    n('height') +
    (cs.boxSizing === 'border-box'
      ? 0
      : n('padding-top') + n('padding-bottom') + n('border-top-width') + n('border-bottom-width'));
  return { x: n('left'), y: n('top'), w: bw, h: bh };
}

function underShown(cs) {
  return cs && cs.content !== 'none' && cs.content !== 'normal' && cs.display !== 'none' && cs.visibility !== 'hidden';
}

// The boxes under the canvas, each as markup in viewport coordinates: the body's fixed layers (`below`), then the
// canvas's parents from the outside in, each with its pseudo-elements inside it (`above`).
async function underMarkup(canvas) {
  const body = document.body;
  let below = '';
  let tilted = false;
  const anims = body.getAnimations({ subtree: true });
  for (const pe of ['::before', '::after']) {
    const cs = getComputedStyle(body, pe);
    if (!underShown(cs)) continue;
    if (anims.some((a) => a.effect && a.effect.target === body && a.effect.pseudoElement === pe))
      throw new Error('a moving layer under the radar');
    if (cs.transform.startsWith('matrix3d')) tilted = true;
    below += `<div style="${underEscape(await underStyle(cs, underPseudoBox(cs)))}"></div>`;
  }
  let above = '';
  const chain = [];
  for (let el = canvas.parentElement; el && el !== body && el !== document.documentElement; el = el.parentElement)
    chain.unshift(el);
  for (const el of chain) {
    const r = el.getBoundingClientRect();
    let inner = '';
    for (const pe of ['::before', '::after']) {
      const cs = getComputedStyle(el, pe);
      if (!underShown(cs) || cs.position === 'static') continue;
      const box = underPseudoBox(cs);
      inner += `<div style="${underEscape(await underStyle(cs, box))}"></div>`;
    }
    const cs = getComputedStyle(el);
    above += `<div style="${underEscape(await underStyle(cs, { x: r.left, y: r.top, w: r.width, h: r.height }))}">${inner}</div>`;
  }
  return { below, above, tilted };
}

// Markup drawn into a canvas of the viewport's size, in device pixels. The image keeps the viewport's size in CSS
// pixels (fixed backgrounds are placed and sized in it) and is drawn scaled, which draws its vectors at that scale.
function underPicture(markup, vw, vh, dpr, root) {
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${vw}" height="${vh}">` +
    `<foreignObject x="0" y="0" width="${vw}" height="${vh}"><div xmlns="http://www.w3.org/1999/xhtml" style="position:relative;isolation:isolate;margin:0;width:${vw}px;height:${vh}px;overflow:hidden;${root}">` +
    markup +
    '</div></foreignObject></svg>';
  const url = URL.createObjectURL(new Blob([svg], { type: 'image/svg+xml' }));
  const img = new Image();
  img.src = url;
  return img
    .decode()
    .then(() => {
      const c = document.createElement('canvas');
      c.width = Math.round(vw * dpr);
      c.height = Math.round(vh * dpr);
      c.getContext('2d').drawImage(img, 0, 0, c.width, c.height);
      return c;
    })
    .finally(() => URL.revokeObjectURL(url));
}

// Asked for less transparency, the photo skins' panels turn nearly opaque without another palette.
const UNDER_CLEAR = typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-transparency: reduce)') : null;

// Everything the picture depends on: the skin, its palette, the window, the canvas's place and the boxes around it.
function underKey() {
  const c = radar.canvas;
  const clear = !!(UNDER_CLEAR && UNDER_CLEAR.matches);
  let k = [curSkin(), clear, innerWidth, innerHeight, radar.dpr, c.width, c.height].join(' ');
  for (let el = c; el && el !== document.body; el = el.parentElement) {
    const r = el.getBoundingClientRect();
    k += ` ${r.left},${r.top},${r.width},${r.height}`;
  }
  return k;
}

async function underMake(key, pal) {
  const vw = innerWidth;
  const vh = innerHeight;
  const dpr = radar.dpr;
  const m = await underMarkup(radar.canvas);
  const rootBg = 'background-color:' + getComputedStyle(document.documentElement).backgroundColor + ';';
  const below = await underPicture(m.below, vw, vh, dpr, rootBg);
  const above = await underPicture(m.above, vw, vh, dpr, '');
  return { key, pal, below, above, tilted: m.tilted, rect: radar.canvas.getBoundingClientRect() };
}

// The dark skin's aurora when it is on screen (20-skins.js).
function underAurora() {
  const c = typeof AURORA === 'object' && AURORA.canvas;
  return c && c.isConnected && c.offsetWidth > 0 ? c : null;
}

// Sets the parts together into the canvas-sized picture; again at each step of the aurora.
function underCompose(parts) {
  const c = radar.canvas;
  const dpr = radar.dpr;
  const out = radarUnder.canvas || (radarUnder.canvas = document.createElement('canvas'));
  if (out.width !== c.width || out.height !== c.height) {
    out.width = c.width;
    out.height = c.height;
  }
  const x = out.getContext('2d', { alpha: false });
  const sx = Math.round(parts.rect.left * dpr);
  const sy = Math.round(parts.rect.top * dpr);
  x.drawImage(parts.below, -sx, -sy);
  const aurora = underAurora();
  if (aurora) x.drawImage(aurora, -sx, -sy);
  x.drawImage(parts.above, -sx, -sy);
  radarUnder.auroraAt = aurora ? AURORA.drawn : '';
  radarUnder.key = parts.key;
}

function underStart(key, pal) {
  radarUnder.busy = true;
  underMake(key, pal)
    .then((parts) => {
      // Kept only if nothing changed while it was made.
      if (parts.key === underKey() && parts.pal === radarPalette()) {
        radarUnder.parts = parts;
        underCompose(parts);
        if (parts.tilted) underFlat(parts.below);
      }
    })
    .catch(() => {
      radarUnder.failed = key;
    })
    .finally(() => {
      radarUnder.busy = false;
      wakeRadar();
    });
}

// The context to draw this frame into, with what lies under the canvas already drawn in it; the transparent canvas,
// cleared, while the picture is not ready.
function underFrame() {
  const u = radarUnder;
  const pal = radarPalette();
  const key = underKey();
  let ready = !!(u.parts && u.parts.key === key && u.parts.pal === pal);
  if (ready && !underSolid()) ready = false;
  // Shown or not before a new picture is made: it is made of the page's own layers, not of the flat copy.
  underShow(ready);
  // One that could not be made (a layer the compositor moves) is not tried again for the same key.
  if (!ready && !u.busy && u.failed !== key) underStart(key, pal);
  if (ready && (u.key !== key || (underAurora() ? AURORA.drawn : '') !== u.auroraAt)) underCompose(u.parts);
  const ctx = ready ? u.sx : radar.ctx;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  if (ready) ctx.drawImage(u.canvas, 0, 0);
  else ctx.clearRect(0, 0, radar.canvas.width, radar.canvas.height);
  ctx.setTransform(radar.dpr, 0, 0, radar.dpr, 0, 0);
  return ctx;
}

// The opaque canvas, over the transparent one and of its size; pointer events go to the one below. It is drawn
// through an OffscreenCanvas handed its control: each frame goes to the display compositor as it is, where a canvas
// element's frame has the page commit its layers and its compositor draw a frame of its own around it, every frame.
function underSolid() {
  const u = radarUnder;
  const c = radar.canvas;
  if (!u.solid) {
    u.solid = document.createElement('canvas');
    u.solid.className = 'radar radar-solid';
    u.solid.setAttribute('aria-hidden', 'true');
    u.solid.width = c.width;
    u.solid.height = c.height;
    u.off = typeof u.solid.transferControlToOffscreen === 'function' ? u.solid.transferControlToOffscreen() : u.solid;
    u.sx = u.off.getContext('2d', { alpha: false });
  }
  if (!u.sx) return false;
  if (u.solid.previousElementSibling !== c) c.after(u.solid);
  if (u.off.width !== c.width || u.off.height !== c.height) {
    u.off.width = c.width;
    u.off.height = c.height;
  }
  return true;
}

function underShow(on) {
  const u = radarUnder;
  if (u.on === on) return;
  u.on = on;
  if (u.solid) u.solid.classList.toggle('on', on);
  document.documentElement.toggleAttribute('data-radar-flat', !!(on && u.parts && u.parts.tilted));
  // The transparent canvas, once covered, is left empty: unchanged, it costs the compositor nothing.
  if (on) {
    radar.ctx.setTransform(1, 0, 0, 1, 0, 0);
    radar.ctx.clearRect(0, 0, radar.canvas.width, radar.canvas.height);
  }
}

// Synthwave's floor is a layer tilted in 3D: the compositor draws it through the perspective again wherever anything
// above it changes, and cannot leave out what the opaque radar covers. While the radar draws on its opaque canvas the
// page's background layers are shown as the flat picture the radar's underlay was made from (`data-radar-flat`).
function underFlat(below) {
  const u = radarUnder;
  if (!u.flat) {
    u.flat = document.createElement('canvas');
    u.flat.className = 'page-flat';
    u.flat.setAttribute('aria-hidden', 'true');
    document.body.prepend(u.flat);
  }
  u.flat.width = below.width;
  u.flat.height = below.height;
  u.flat.getContext('2d', { alpha: false }).drawImage(below, 0, 0);
}
