// Skins: the list, the picker of Settings → Appearance, applying a skin, the per-skin radar tab name, working word and cached palette; no server routes (images from /logo/).

const SKINS = [
  {
    id: 'quenmarle',
    name: 'Quenmarle',
    note: 'Our waveform behind navy glass, in brand blue and violet',
    sw: ['#03051a', '#169bde', '#7e57c2', '#f2f5ff'],
  },
  {
    id: 'synthwave',
    name: 'Synthwave',
    note: 'Sunset neon, easy on the eyes',
    sw: ['#1d0833', '#ff4fd8', '#36f9f6', '#ffd319'],
  },
  {
    id: 'neon',
    name: 'Neon grid',
    note: 'The original: scanlines and glitch',
    sw: ['#04070d', '#33e6ff', '#3dffa8', '#ffb020'],
  },
  { id: 'dark', name: 'Dark', note: 'Simple and quiet', sw: ['#0b0b0f', '#131318', '#8b7cff', '#ececf1'] },
  {
    id: 'clean',
    name: 'Clean',
    note: 'Light and flat, maximum readability',
    sw: ['#f3f4f7', '#ffffff', '#2f6fd0', '#1b1f27'],
  },
  {
    id: 'nature',
    name: 'Outdoors',
    note: 'Pine forest at golden hour, frosted glass',
    sw: ['#14261b', '#ffd59a', '#8ee59b', '#f5f2ea'],
  },
  {
    id: 'halloween',
    name: 'Halloween',
    note: "Jack-o'-lanterns in the dark, haunted glass",
    sw: ['#0e0912', '#ff8a1f', '#b07cff', '#a6ff4d'],
  },
];
const DEFAULT_SKIN = 'quenmarle';
// Colours the canvas drawings need every frame, read once per skin and hue instead of per frame (see palette()).
let PALETTE = null;

// Name of the radar tab per skin; a skin not listed gets the radar's name.
const VIEW_NAME = { clean: '▦ Board' };
// The word of the "agent is working" strip per skin; "thinking" for any other.
const WORK_WORD = {
  neon: 'processing_',
  synthwave: 'cruising',
  dark: 'thinking',
  clean: 'working',
  nature: 'foraging',
  halloween: 'brewing',
  quenmarle: 'listening',
};

function isSkin(id) {
  return typeof id === 'string' && SKINS.some((s) => s.id === id);
}

// The skin the root shows now; may be an old saved id that no longer exists (the root look then applies).
function curSkin() {
  return document.documentElement.getAttribute('data-skin') || DEFAULT_SKIN;
}

function viewName() {
  return VIEW_NAME[curSkin()] || '◎ Radar';
}

function workWord() {
  return WORK_WORD[curSkin()] || 'thinking';
}

// Markup of the working strip's inside: five marks the stylesheet shapes per skin, then the word.
function workingStrip() {
  return html`<span class="marks"><i></i><i></i><i></i><i></i><i></i></span><span class="word">${workWord()}</span>`;
}

// Only a listed skin may become part of an image path; anything else shows the neon mark, the look the root falls back to.
function logoUrl(id) {
  return '/logo/' + (isSkin(id) ? id : 'neon') + '.png';
}

// The dark skin's aurora: a faint conic gradient over the window and more (the stylesheet's --aurora and its fellows
// in 00-tokens.css), blurred, turning once a period in steps. Blurred once here into a small picture (an eighth of
// the size: the blur leaves nothing finer to show) and, at each step, drawn turned into a canvas of the window's size
// behind the page (`canvas.aurora`). Upright on screen, the compositor need not draw it where an opaque layer covers
// it (the radar's canvas, 32-radar-under.js), as it had to draw a turning layer on every frame of the radar; it draws
// it again only when it moves.
const AURORA = { steps: 240, period: 48000, grow: 1.4, size: '', pic: null, canvas: null, drawn: '' };

function auroraPicture() {
  const stops = css('--aurora')
    .split(/,(?![^(]*\))/)
    .map((c) => c.trim())
    .filter(Boolean);
  const spill = parseFloat(css('--aurora-spill')) / 100 || 0;
  const blur = parseFloat(css('--aurora-blur')) || 0;
  const grow = 1 + 2 * spill;
  const w = Math.max(8, Math.round((innerWidth * grow) / 8));
  const h = Math.max(8, Math.round((innerHeight * grow) / 8));
  const size = [w, h, stops.join(' '), blur].join(' ');
  if (AURORA.size === size) return;
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const x = c.getContext('2d');
  // Browser APIs: without them the stylesheet's own animated gradient stays.
  if (stops.length < 2 || !x || !x.createConicGradient || !('filter' in x)) return;
  AURORA.size = size;
  AURORA.grow = grow;
  AURORA.period = parseFloat(css('--aurora-turn')) * 1000 || AURORA.period;
  AURORA.steps = parseInt(css('--aurora-steps'), 10) || AURORA.steps;
  // CSS measures the gradient's angle from the top, the canvas from the right.
  const g = x.createConicGradient(-Math.PI / 2, w / 2, h / 2);
  stops.forEach((s, i) => g.addColorStop(i / (stops.length - 1), s));
  x.filter = `blur(${blur / 8}px)`;
  x.fillStyle = g;
  x.fillRect(0, 0, w, h);
  AURORA.pic = c;
  AURORA.drawn = '';
}

// Draws the step of now (the first while the operator asks for less motion) unless it is the one shown.
function turnAurora() {
  if (curSkin() !== 'dark') return;
  auroraPicture();
  if (!AURORA.pic) return;
  let c = AURORA.canvas;
  if (!c) {
    c = AURORA.canvas = document.createElement('canvas');
    c.className = 'aurora';
    c.setAttribute('aria-hidden', 'true');
    document.body.prepend(c);
    document.documentElement.dataset.aurora = '';
  }
  const still = typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
  const every = AURORA.period / AURORA.steps;
  const step = still ? 0 : Math.floor(performance.now() / every) % AURORA.steps;
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  const dpr = window.devicePixelRatio || 1;
  const key = [step, vw, vh, dpr, AURORA.size].join(' ');
  if (AURORA.drawn === key) return;
  AURORA.drawn = key;
  if (c.width !== Math.round(vw * dpr) || c.height !== Math.round(vh * dpr)) {
    c.width = Math.round(vw * dpr);
    c.height = Math.round(vh * dpr);
  }
  const x = c.getContext('2d');
  x.setTransform(1, 0, 0, 1, 0, 0);
  x.clearRect(0, 0, c.width, c.height);
  // As the layer it stands for: the window and its spill about its centre, turned about that centre.
  x.setTransform(dpr, 0, 0, dpr, 0, 0);
  x.translate(vw / 2, vh / 2);
  x.rotate((2 * Math.PI * step) / AURORA.steps);
  const k = AURORA.grow;
  x.drawImage(AURORA.pic, (-k / 2) * vw, (-k / 2) * vh, k * vw, k * vh);
}

// Root attribute, favicon and header mark; no store write (the caller decides).
// An old saved id that is no skin any more keeps its name on the root (the stylesheet shows the base
// look for it), as long as it is a plain name; anything else is replaced by the default, as the
// pre-paint script in index.html does.
function applySkin(id) {
  const skin = typeof id === 'string' && /^[a-z0-9-]{1,40}$/.test(id) ? id : DEFAULT_SKIN;
  document.documentElement.setAttribute('data-skin', skin);
  const url = logoUrl(skin);
  const fav = $('favicon');
  if (fav && fav.getAttribute('href') !== url) fav.setAttribute('href', url);
  const mark = $('skinMark');
  if (mark && mark.getAttribute('src') !== url) mark.setAttribute('src', url);
  PALETTE = null;
  skinPhoto();
  turnAurora();
}

// The photo skins' photo (the stylesheet's --photo). One that could not be fetched (the skin chosen while the server
// was away) stays missing for the stylesheet's own copy of the value, however often the skin is chosen again: once
// the server is back it is fetched again under a copy of the value on the root, kept while that skin is on. Each
// photo: 'ok', 'failed' (fetched again at the server's next answer), 'trying', 'again' (shown through the copy) or
// 'gone' (the server answered without it: not asked again).
const SKIN_PHOTOS = new Map();

function skinPhotoUrl() {
  const m = /url\(\s*["']?([^"')]+)/.exec(css('--photo'));
  return m ? m[1] : '';
}

function skinPhoto() {
  const root = document.documentElement;
  root.style.removeProperty('--photo');
  const url = skinPhotoUrl();
  if (!url) return;
  const st = SKIN_PHOTOS.get(url);
  if (st === 'again') root.style.setProperty('--photo', css('--photo'));
  if (st) return;
  // The same request as the stylesheet's (one image fetch per address), to learn whether it arrived.
  SKIN_PHOTOS.set(url, 'loading');
  const img = new Image();
  img.onload = () => SKIN_PHOTOS.get(url) === 'loading' && SKIN_PHOTOS.set(url, 'ok');
  img.onerror = () => SKIN_PHOTOS.get(url) === 'loading' && SKIN_PHOTOS.set(url, 'failed');
  img.src = url;
}

// Once per return of the server: the shown skin's photo that could not be fetched is fetched again.
function retrySkinPhoto() {
  const url = skinPhotoUrl();
  if (!url || SKIN_PHOTOS.get(url) !== 'failed') return;
  SKIN_PHOTOS.set(url, 'trying');
  fetch(url).then(
    (r) => {
      SKIN_PHOTOS.set(url, r.ok ? 'again' : 'gone');
      if (r.ok && skinPhotoUrl() === url) skinPhoto();
    },
    () => SKIN_PHOTOS.set(url, 'failed'),
  );
}

// A mark whose image did not arrive (the skin changed while the server was away) is fetched again once the
// server answers: a broken image would otherwise stay until the next reload. So are the skin's photo and the photo
// in the radar's picture of what lies beneath it (32-radar-under.js).
function retrySkinMark() {
  retrySkinPhoto();
  if (typeof underPhotosBack === 'function') underPhotosBack();
  const mark = $('skinMark');
  if (!mark || !mark.complete || mark.naturalWidth || !mark.getAttribute('src')) return;
  const url = logoUrl(curSkin());
  mark.removeAttribute('src');
  mark.setAttribute('src', url);
}

function setSkin(id) {
  if (!isSkin(id)) return;
  applySkin(id);
  store.set('corv.skin', id);
  renderSkins();
  renderTabs();
  if (snap) renderBoard();
}

// The picker in Settings → Appearance, drawn into #skinPicker when the settings page has it.
function renderSkins() {
  const box = $('skinPicker');
  if (!box) return;
  const cur = curSkin();
  if (same('skins', cur) && box.firstChild) return;
  box.replaceChildren(
    h(
      html`${SKINS.map(
        (s) =>
          html`<label class="skin${s.id === cur ? ' on' : ''}"><input type="radio" name="skin" value="${s.id}"${s.id === cur ? ' checked' : ''}><span class="sw">${s.sw.map((c) => html`<i style="background:${c}"></i>`)}</span><span class="nm">${s.name}</span><span class="note">${s.note}</span></label>`,
      )}`,
    ),
  );
  if (!box.dataset.wired) {
    box.dataset.wired = '1';
    box.addEventListener('change', (e) => {
      const input = e.target.closest('input[name=skin]');
      if (input) setSkin(input.value);
    });
  }
}

function palette() {
  const key = curSkin() + '|' + document.documentElement.style.getPropertyValue('--h');
  if (PALETTE && PALETTE.key === key) return PALETTE;
  PALETTE = { key };
  for (const name of [
    'accent',
    'accent2',
    'heading',
    'bg',
    'panel',
    'line',
    'text',
    'muted',
    'active',
    'attention',
    'danger',
    'offline',
    'gauge-track',
    'gauge-tick',
    'font-mono',
    'font-display',
    'font-ui',
  ]) {
    PALETTE[name.replace(/-(.)/g, (_, c) => c.toUpperCase())] = css('--' + name);
  }
  return PALETTE;
}
