// What lies under the radar: a picture of the page's own layers beneath its canvas, drawn into an opaque canvas under
// each frame. Without GPU compositing a transparent canvas that changes every frame has the compositor blend it over
// every layer beneath it again on every frame, most of the cost of a shown radar; over an opaque one it draws nothing
// beneath. The picture is the page drawing itself: the computed look of every layer under the canvas (the root's
// colour, the body's fixed backgrounds, each box the canvas sits in with its pseudo-elements) copied into SVG images.
// What is fixed to the window (the body's layers, a pseudo-element's fixed background, the dark skin's aurora) is
// drawn in the window's coordinates and what moves with the canvas (the boxes around it) in the canvas's own, so a
// scroll only sets the parts together again at the canvas's new place; a new picture is made for another skin,
// palette, window or canvas size, or another place of the boxes around the canvas, once that has held for a moment
// (a window being resized makes none at each step). Until it is ready the radar draws into its transparent canvas as
// before; a body layer the compositor animates keeps it there.

const radarUnder = {
  solid: null,
  off: null,
  sx: null,
  on: false,
  // The parts set together for the canvas's place, what they were set for, and a scratch canvas for a masked layer.
  canvas: null,
  at: '',
  composed: null,
  scratch: null,
  // The parts of the last picture made; one being made; a key that could not be made.
  parts: null,
  busy: false,
  failed: '',
  // The picture wanted next, since when, and the timer that makes it once nothing has changed for a while.
  want: '',
  wantPal: null,
  wantAt: 0,
  timer: 0,
  // Pictures begun so far; the round of photos (a photo that could not be fetched is tried again in the next round).
  made: 0,
  photoRound: 0,
  photos: new Map(),
  flat: null,
};

// How long the canvas's surroundings hold still before a new picture is made (a resize comes in many steps).
const UNDER_SETTLE_MS = 200;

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

// Of those, what gives a box its shape and clips what lies in it: a box drawn without its paint keeps these.
const UNDER_SHAPE = new Set([
  'box-sizing',
  'background-clip',
  'border-top-width',
  'border-right-width',
  'border-bottom-width',
  'border-left-width',
  'border-top-style',
  'border-right-style',
  'border-bottom-style',
  'border-left-style',
  'border-top-left-radius',
  'border-top-right-radius',
  'border-bottom-right-radius',
  'border-bottom-left-radius',
  'clip-path',
  'isolation',
  'transform',
  'transform-origin',
  'overflow-x',
  'overflow-y',
  'overflow-clip-margin',
  'z-index',
]);

function underEscape(s) {
  return s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

// The page's pictures (the photo skins' photos) as data: an SVG image loads nothing from outside itself. A photo the
// server answered without is left out as the page leaves it out; one that could not be fetched at all (the server
// away) is not kept, and the picture says it lacks it, to be made again once the server is back.
function underPhoto(url, made) {
  let p = radarUnder.photos.get(url);
  if (!p) {
    p = fetch(url)
      .then(
        (r) => (r.ok ? r.blob() : null),
        () => undefined,
      )
      .then(
        (b) =>
          b &&
          new Promise((ok) => {
            const rd = new FileReader();
            rd.onload = () => ok(rd.result);
            rd.onerror = () => ok(undefined);
            rd.readAsDataURL(b);
          }),
      );
    radarUnder.photos.set(url, p);
  }
  return p.then((data) => {
    if (data === undefined) {
      if (radarUnder.photos.get(url) === p) radarUnder.photos.delete(url);
      made.missing = true;
    }
    return data;
  });
}

// One box's paint as style declarations: the properties above, photos as data; and its shape alone.
async function underPaint(cs, made) {
  let paint = '';
  let shape = '';
  for (const p of UNDER_PROPS) {
    let v = cs.getPropertyValue(p);
    if (p === 'box-sizing') v = 'border-box';
    if (p === 'z-index' && v === 'auto') continue;
    paint += p + ':' + v + ';';
    if (UNDER_SHAPE.has(p)) shape += p + ':' + v + ';';
  }
  const urls = paint.match(/url\("(?!data:)[^"]*"\)/g) || [];
  for (const u of new Set(urls)) {
    const data = await underPhoto(u.slice(5, -2), made);
    if (data) paint = paint.split(u).join(`url("${data}")`);
  }
  return { paint, shape };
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

function underAttachments(cs) {
  return cs.backgroundAttachment.split(',').map((s) => s.trim());
}

// A box that paints its group as a whole (its see-through, filter, mask or blend): a layer inside it cannot be drawn
// apart from the rest of it.
function underGroup(cs) {
  return (
    parseFloat(cs.opacity) < 1 ||
    cs.filter !== 'none' ||
    cs.mixBlendMode !== 'normal' ||
    cs.getPropertyValue('mask-image') !== 'none' ||
    cs.getPropertyValue('backdrop-filter') !== 'none'
  );
}

// A box whose place in the window changes what the canvas shows over and above its place beside the canvas: fixed or
// sticky, a fixed background of its own, or a box the operator can scroll with something to scroll.
function underPinned(el, cs) {
  if (cs.position === 'fixed' || cs.position === 'sticky') return true;
  if (underAttachments(cs).includes('fixed') && cs.backgroundImage !== 'none') return true;
  const scrolls = (o) => o === 'auto' || o === 'scroll';
  return (
    (scrolls(cs.overflowX) && el.scrollWidth > el.clientWidth) ||
    (scrolls(cs.overflowY) && el.scrollHeight > el.clientHeight)
  );
}

// The boxes under the canvas: the body's fixed layers (`below`, as markup in the window's coordinates), then the
// canvas's parents from the outside in, each with its pseudo-elements (`boxes`, placed in the window). A
// pseudo-element whose backgrounds are all fixed to the window (the photo skins' frost under the stage) is a layer of
// its own (`view`), drawn in the window's coordinates and cut to its box at the canvas's place. Anything else whose
// place in the window matters has the whole picture made for one place (`pinned`).
async function underMarkup(canvas, made) {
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
    const b = underPseudoBox(cs);
    const { paint } = await underPaint(cs, made);
    below += `<div style="${underEscape(underPlace(b) + paint)}"></div>`;
  }
  // Every box's place read at one moment with the canvas's, before anything waits: the page may scroll meanwhile.
  const chain = [];
  for (let el = canvas.parentElement; el && el !== body && el !== document.documentElement; el = el.parentElement)
    chain.unshift({ el, r: el.getBoundingClientRect() });
  const at = canvas.getBoundingClientRect();
  let pinned = false;
  const boxes = [];
  for (const { el, r } of chain) {
    const cs = getComputedStyle(el);
    if (underPinned(el, cs)) pinned = true;
    const box = { x: r.left, y: r.top, w: r.width, h: r.height, ...(await underPaint(cs, made)), inner: [] };
    for (const pe of ['::before', '::after']) {
      const ps = getComputedStyle(el, pe);
      if (!underShown(ps) || ps.position === 'static') continue;
      if (ps.position === 'fixed') pinned = true;
      const att = underAttachments(ps);
      const view = ps.backgroundImage !== 'none' && att.includes('fixed');
      // Drawn apart only when nothing but its own backgrounds depends on its box and its owner paints no group.
      if (
        view &&
        (att.some((a) => a !== 'fixed') ||
          ps.transform !== 'none' ||
          underGroup(cs) ||
          underBorder(ps) ||
          underShadow(ps))
      )
        pinned = true;
      box.inner.push({ ...underPseudoBox(ps), ...(await underPaint(ps, made)), view });
    }
    boxes.push(box);
  }
  return { below, boxes, tilted, pinned, at };
}

function underBorder(cs) {
  return ['top', 'right', 'bottom', 'left'].some(
    (s) =>
      parseFloat(cs.getPropertyValue(`border-${s}-width`)) > 0 && cs.getPropertyValue(`border-${s}-style`) !== 'none',
  );
}

function underShadow(cs) {
  return cs.boxShadow !== 'none';
}

function underPlace(b) {
  return `position:absolute;margin:0;padding:0;left:${b.x}px;top:${b.y}px;width:${b.w}px;height:${b.h}px;`;
}

// The boxes as markup with their places less (ox, oy); `paints(layer)` says whether a layer is drawn with its paint,
// filled white (`mask`) or only as a shape that clips what lies in it.
const UNDER_BARE = 'background:none;border-color:transparent;border-image-source:none;box-shadow:none;';

function underBoxes(boxes, ox, oy, paints) {
  let out = '';
  for (const b of boxes) {
    let inner = '';
    for (const p of b.inner) {
      const how = paints(p);
      const look =
        how === 'paint'
          ? p.paint
          : p.shape + (how === 'mask' ? 'background:#fff;border-color:transparent;' : UNDER_BARE);
      inner += `<div style="${underEscape(underPlace(p) + look)}"></div>`;
    }
    const look = paints(b) === 'paint' ? b.paint : b.shape + UNDER_BARE;
    out += `<div style="${underEscape(underPlace({ x: b.x - ox, y: b.y - oy, w: b.w, h: b.h }) + look)}">${inner}</div>`;
  }
  return out;
}

// The layers of the boxes in the order they paint, cut at each layer fixed to the window: pictures in the canvas's
// coordinates (`pic`) and, for each fixed layer, its paint over the whole window (`view`) with its shape at the
// canvas's place (`mask`).
async function underLayers(boxes, ox, oy, w, h, vw, vh, dpr) {
  const order = [];
  for (const b of boxes) order.push(b, ...b.inner);
  const layers = [];
  let from = 0;
  const run = async (to) => {
    const part = new Set(order.slice(from, to));
    if (part.size)
      layers.push({
        pic: await underPicture(
          underBoxes(boxes, ox, oy, (l) => (part.has(l) ? 'paint' : '')),
          w,
          h,
          dpr,
          '',
        ),
      });
  };
  for (let i = 0; i < order.length; i++) {
    const l = order[i];
    if (!l.view) continue;
    await run(i);
    from = i + 1;
    // Larger than the window, so a blur has at the window's edges what the page gives it there.
    const m = 100;
    const whole = `<div style="${underEscape(underPlace({ x: -m, y: -m, w: vw + 2 * m, h: vh + 2 * m }) + l.paint + 'border-radius:0;clip-path:none;')}"></div>`;
    const mask = await underPicture(
      underBoxes(boxes, ox, oy, (x) => (x === l ? 'mask' : '')),
      w,
      h,
      dpr,
      '',
    );
    layers.push({ view: await underPicture(whole, vw, vh, dpr, ''), mask });
  }
  await run(order.length);
  return layers;
}

// Markup drawn into a canvas of w x h CSS pixels, in device pixels. The image keeps the CSS size (fixed backgrounds are
// placed and sized in it) and is drawn scaled, which draws its vectors at that scale.
function underPicture(markup, w, h, dpr, root) {
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}">` +
    `<foreignObject x="0" y="0" width="${w}" height="${h}"><div xmlns="http://www.w3.org/1999/xhtml" style="position:relative;isolation:isolate;margin:0;width:${w}px;height:${h}px;overflow:hidden;${root}">` +
    markup +
    '</div></foreignObject></svg>';
  const url = URL.createObjectURL(new Blob([svg], { type: 'image/svg+xml' }));
  const img = new Image();
  img.src = url;
  return img
    .decode()
    .then(() => {
      const c = document.createElement('canvas');
      c.width = Math.round(w * dpr);
      c.height = Math.round(h * dpr);
      c.getContext('2d').drawImage(img, 0, 0, c.width, c.height);
      return c;
    })
    .finally(() => URL.revokeObjectURL(url));
}

// Asked for less transparency, the photo skins' panels turn nearly opaque without another palette.
const UNDER_CLEAR = typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-transparency: reduce)') : null;

// Everything the picture depends on but the canvas's place in the window: the skin, the window, the canvas's size,
// each box around it relative to it, and the round of photos.
function underKey(cr) {
  const c = radar.canvas;
  const clear = !!(UNDER_CLEAR && UNDER_CLEAR.matches);
  let k = [curSkin(), clear, innerWidth, innerHeight, radar.dpr, c.width, c.height, radarUnder.photoRound].join(' ');
  for (let el = c.parentElement; el && el !== document.body; el = el.parentElement) {
    const r = el.getBoundingClientRect();
    k += ` ${r.left - cr.left},${r.top - cr.top},${r.width},${r.height}`;
  }
  return k;
}

// The canvas's place in the window, in whole device pixels: where the window's layers are drawn from.
function underOrigin(cr) {
  const dpr = radar.dpr;
  return { x: Math.round(cr.left * dpr), y: Math.round(cr.top * dpr) };
}

async function underMake(key, pal) {
  const vw = innerWidth;
  const vh = innerHeight;
  const dpr = radar.dpr;
  const c = radar.canvas;
  const made = { missing: false };
  const m = await underMarkup(c, made);
  const o = underOrigin(m.at);
  const rootBg = 'background-color:' + getComputedStyle(document.documentElement).backgroundColor + ';';
  const below = await underPicture(m.below, vw, vh, dpr, rootBg);
  // Pinned: the boxes in the window's coordinates, in one picture made for this place.
  const layers = m.pinned
    ? [
        {
          view: await underPicture(
            underBoxes(m.boxes, 0, 0, () => 'paint'),
            vw,
            vh,
            dpr,
            '',
          ),
        },
      ]
    : await underLayers(m.boxes, o.x / dpr, o.y / dpr, c.width / dpr, c.height / dpr, vw, vh, dpr);
  return {
    key,
    pal,
    below,
    layers,
    tilted: m.tilted,
    pinned: m.pinned,
    place: o.x + ',' + o.y,
    missing: made.missing,
    round: radarUnder.photoRound,
  };
}

// The dark skin's aurora when it is on screen (20-skins.js).
function underAurora() {
  const c = typeof AURORA === 'object' && AURORA.canvas;
  return c && c.isConnected && c.offsetWidth > 0 ? c : null;
}

// Sets the parts together at the canvas's place in the window; again whenever that place or the aurora's step changes.
function underCompose(parts, o, at) {
  const c = radar.canvas;
  const u = radarUnder;
  const sized = (cv) => {
    if (cv.width !== c.width || cv.height !== c.height) {
      cv.width = c.width;
      cv.height = c.height;
    }
    return cv;
  };
  const out = sized(u.canvas || (u.canvas = document.createElement('canvas')));
  const x = out.getContext('2d', { alpha: false });
  x.drawImage(parts.below, -o.x, -o.y);
  const aurora = underAurora();
  if (aurora) x.drawImage(aurora, -o.x, -o.y);
  for (const l of parts.layers) {
    if (l.pic) x.drawImage(l.pic, 0, 0);
    else if (!l.mask) x.drawImage(l.view, -o.x, -o.y);
    else {
      const s = sized(u.scratch || (u.scratch = document.createElement('canvas')));
      const sx = s.getContext('2d');
      sx.globalCompositeOperation = 'copy';
      sx.drawImage(l.view, -o.x, -o.y);
      sx.globalCompositeOperation = 'destination-in';
      sx.drawImage(l.mask, 0, 0);
      sx.globalCompositeOperation = 'source-over';
      x.drawImage(s, 0, 0);
    }
  }
  u.at = at;
  u.composed = parts;
}

// A picture is wanted for this key: made once the key, the palette and the canvas's place have held for a moment.
function underWant(key, pal, place) {
  const u = radarUnder;
  const want = key + '|' + place;
  const now = performance.now();
  if (u.want !== want || u.wantPal !== pal) {
    u.want = want;
    u.wantPal = pal;
    u.wantAt = now;
    clearTimeout(u.timer);
    u.timer = 0;
  }
  if (u.busy || u.failed === key) return;
  const wait = u.wantAt + UNDER_SETTLE_MS - now;
  if (wait > 0) {
    if (!u.timer) u.timer = setTimeout(underSettled, wait + 1);
    return;
  }
  underStart(key, pal);
}

// The moment has passed: made now unless the radar went out of sight (its next frame asks again).
function underSettled() {
  radarUnder.timer = 0;
  if (!radarVisible() || !RADAR[curSkin()]) return;
  const cr = radar.canvas.getBoundingClientRect();
  const o = underOrigin(cr);
  underWant(underKey(cr), radarPalette(), o.x + ',' + o.y);
}

function underStart(key, pal) {
  const u = radarUnder;
  u.busy = true;
  u.made++;
  // Made of the page's own layers, not of the flat copy.
  underShow(false);
  underMake(key, pal)
    .then((parts) => {
      // Kept only if nothing changed while it was made.
      const now = radar.canvas.getBoundingClientRect();
      const o = underOrigin(now);
      if (
        parts.key === underKey(now) &&
        parts.pal === radarPalette() &&
        (!parts.pinned || parts.place === o.x + ',' + o.y)
      ) {
        u.parts = parts;
        u.composed = null;
        if (parts.tilted) underFlat(parts.below);
      }
    })
    .catch(() => {
      u.failed = key;
    })
    .finally(() => {
      u.busy = false;
      wakeRadar();
    });
}

// The photos are back (the server answers again): a picture made without one is made again.
function underPhotosBack() {
  const p = radarUnder.parts;
  if (p && p.missing && p.round === radarUnder.photoRound) {
    radarUnder.photoRound++;
    wakeRadar();
  }
}

// The context to draw this frame into, with what lies under the canvas already drawn in it; the transparent canvas,
// cleared, while the picture is not ready.
function underFrame() {
  const u = radarUnder;
  const pal = radarPalette();
  const cr = radar.canvas.getBoundingClientRect();
  const key = underKey(cr);
  const o = underOrigin(cr);
  const place = o.x + ',' + o.y;
  const p = u.parts;
  const ready = !!(p && p.key === key && p.pal === pal && (!p.pinned || p.place === place)) && underSolid();
  // Shown or not before a new picture is made: it is made of the page's own layers, not of the flat copy.
  underShow(ready);
  if (!ready) underWant(key, pal, place);
  else {
    const at = place + ' ' + (underAurora() ? AURORA.drawn : '');
    if (u.composed !== p || u.at !== at) underCompose(p, o, at);
  }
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
