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

// The dark skin's aurora: a faint conic gradient over 140 % of the window, blurred by 80 px, turning once in 48 s in
// 240 steps. Blurred once here into a small picture (an eighth of the size: the blur leaves nothing finer to show)
// and, at each step, drawn turned into a canvas of the window's size behind the page (`canvas.aurora`). Upright on
// screen, the compositor need not draw it where an opaque layer covers it (the radar's canvas, 32-radar-under.js),
// as it had to draw a turning layer on every frame of the radar; it draws it again only when it moves.
const AURORA = { steps: 240, period: 48000, size: '', pic: null, canvas: null, drawn: '' };

function auroraPicture() {
  const w = Math.max(8, Math.round((innerWidth * 1.4) / 8));
  const h = Math.max(8, Math.round((innerHeight * 1.4) / 8));
  if (AURORA.size === w + 'x' + h) return;
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const x = c.getContext('2d');
  // Browser APIs: without them the stylesheet's own animated gradient stays.
  if (!x || !x.createConicGradient || !('filter' in x)) return;
  AURORA.size = w + 'x' + h;
  // CSS measures the gradient's angle from the top, the canvas from the right.
  const g = x.createConicGradient(-Math.PI / 2, w / 2, h / 2);
  g.addColorStop(0, 'rgba(139, 124, 255, 0.1)');
  g.addColorStop(1 / 3, 'rgba(45, 212, 191, 0.08)');
  g.addColorStop(2 / 3, 'rgba(244, 114, 182, 0.07)');
  g.addColorStop(1, 'rgba(139, 124, 255, 0.1)');
  x.filter = 'blur(10px)';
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
  // As the layer it stands for: 140 % of the window about its centre, turned about that centre.
  x.setTransform(dpr, 0, 0, dpr, 0, 0);
  x.translate(vw / 2, vh / 2);
  x.rotate((2 * Math.PI * step) / AURORA.steps);
  x.drawImage(AURORA.pic, -0.7 * vw, -0.7 * vh, 1.4 * vw, 1.4 * vh);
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
  turnAurora();
}

// A mark whose image did not arrive (the skin changed while the server was away) is fetched again once the
// server answers: a broken image would otherwise stay until the next reload.
function retrySkinMark() {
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
