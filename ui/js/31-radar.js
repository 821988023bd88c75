// Radar: the orbit map of every agent on a canvas (rings, nodes, one painter per skin, hover tip, click opens the tab); no routes of its own, drawn from the snapshot the command center polls.

const RINGS = [
  { name: 'LOCAL', r: 0.44, speed: 0.035 },
  { name: 'CYRUS', r: 0.32, speed: -0.07 },
  { name: 'CLOUD', r: 0.2, speed: 0.12 },
];
const MAX_CLOUD_NODES = 40;

// `frame` is the pending animation frame (0: the loop is stopped until something wakes it).
const radar = {
  nodes: new Map(),
  order: [],
  canvas: null,
  ctx: null,
  w: 0,
  h: 0,
  dpr: 1,
  px: -1,
  py: -1,
  hover: null,
  tipKey: '',
  running: false,
  frame: 0,
  stillAt: null,
  cursor: '',
};

function syncNodes(list) {
  const cloud = list
    .filter((a) => a.ring === 2)
    .sort(byStatusThenNewest)
    .slice(0, MAX_CLOUD_NODES);
  // Only agents on a ring the map has: one without would stop every frame.
  const keep = list.filter((a) => a.ring !== 2 && RINGS[a.ring]).concat(cloud);
  const now = performance.now();
  const next = new Map();
  for (const a of keep) {
    let n = radar.nodes.get(a.id);
    if (!n) n = { born: now, phase: hash(a.id) * 2 * Math.PI, a, angle: 0, x: 0, y: 0, depth: 1 };
    n.a = a;
    next.set(a.id, n);
  }
  radar.nodes = next;
  radar.order = [...next.values()];
  wakeRadar();
}

// Also the hook of everything that may show the radar again (its tab, its
// app, a panel beside it): each calls this, so the stopped loop starts.
function resizeRadar() {
  const c = radar.canvas;
  if (!c) return;
  wakeRadar();
  const w = c.clientWidth;
  const hgt = c.clientHeight;
  const dpr = window.devicePixelRatio || 1;
  if (!w || !hgt) return;
  if (c.width !== Math.round(w * dpr) || c.height !== Math.round(hgt * dpr)) {
    c.width = Math.round(w * dpr);
    c.height = Math.round(hgt * dpr);
  }
  radar.w = w;
  radar.h = hgt;
  radar.dpr = dpr;
}

// The shell's palette of the current skin and hue, with the names the painters use.
let radarPaletteOf = null;
let radarPaletteVal = null;

function radarPalette() {
  const p = palette();
  if (p !== radarPaletteOf) {
    radarPaletteOf = p;
    radarPaletteVal = Object.assign({}, p, {
      idle: p.accent,
      mono: p.fontMono || 'monospace',
      display: p.fontDisplay || 'sans-serif',
    });
  }
  return radarPaletteVal;
}

function statusColour(pal, status) {
  return pal[status === 'idle' ? 'accent' : status] || pal.accent;
}

// Soft round glows drawn once per colour and then stamped: far cheaper per
// frame than shadows or a gradient per node.
const glowCache = new Map();

function glow(colour) {
  let g = glowCache.get(colour);
  if (!g) {
    g = document.createElement('canvas');
    g.width = g.height = 64;
    const x = g.getContext('2d');
    const grad = x.createRadialGradient(32, 32, 0, 32, 32, 32);
    grad.addColorStop(0, alpha(colour, 0.9));
    grad.addColorStop(0.35, alpha(colour, 0.35));
    grad.addColorStop(1, alpha(colour, 0));
    x.fillStyle = grad;
    x.fillRect(0, 0, 64, 64);
    if (glowCache.size > 64) glowCache.clear();
    glowCache.set(colour, g);
  }
  return g;
}

function stampGlow(ctx, colour, x, y, r, a) {
  ctx.globalAlpha = a;
  ctx.drawImage(glow(colour), x - r, y - r, 2 * r, 2 * r);
  ctx.globalAlpha = 1;
}

// A glow that stays where it is (a core's) is stamped once, with its alpha, into a transparent canvas under the same
// transform, and the pixels it covers are copied on each frame: the same pixels as stamping the sprite, which scales it
// anew (a few hundred pixels across, filtered) on every frame. Drawn at another offset, the sprite would be sampled a
// hair apart and a few pixels would differ.
const stillGlows = new Map();

function stampStillGlow(ctx, colour, x, y, r, a) {
  const dpr = radar.dpr;
  const key = [colour, x, y, r, a, dpr].join(' ');
  let s = stillGlows.get(key);
  if (!s) {
    const x0 = Math.max(0, Math.floor((x - r) * dpr) - 1);
    const y0 = Math.max(0, Math.floor((y - r) * dpr) - 1);
    const c = document.createElement('canvas');
    c.width = Math.ceil((x + r) * dpr) + 2;
    c.height = Math.ceil((y + r) * dpr) + 2;
    const cx = c.getContext('2d');
    cx.setTransform(dpr, 0, 0, dpr, 0, 0);
    stampGlow(cx, colour, x, y, r, a);
    if (stillGlows.size > 8) stillGlows.clear();
    s = { c, x0, y0, w: c.width - x0, h: c.height - y0 };
    stillGlows.set(key, s);
  }
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.drawImage(s.c, s.x0, s.y0, s.w, s.h, s.x0, s.y0, s.w, s.h);
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
}

function circlePos(angle, ring, g) {
  const f = RINGS[ring].r;
  return { x: g.cx + Math.cos(angle) * g.S * f, y: g.cy + Math.sin(angle) * g.S * f, depth: 1 };
}

// Each label kept inside the canvas: one that would pass the edge beside its ring (a ring stretched to the canvas's
// edge in a narrow window) goes just above the ring's end, clear of the next ring's label beside it.
function ringLabels(ctx, g, pal, place) {
  ctx.font = '600 9px ' + pal.mono;
  ctx.fillStyle = alpha(pal.muted, 0.8);
  ctx.textAlign = 'center';
  RINGS.forEach((r, i) => {
    let { x, y } = place(i, r);
    const half = ctx.measureText(r.name).width / 2 + 2;
    if (x + half > g.W) {
      x = g.W - half;
      y -= 11;
    }
    ctx.fillText(r.name, Math.max(half, x), Math.max(9, Math.min(g.H - 2, y)));
  });
}

// A ring growing from r0 by `grow` over a period (p in [0, 1)), fading as it grows.
function pulseRing(ctx, n, colour, p, r0, grow, a, flat) {
  const r = r0 + grow * p;
  ctx.strokeStyle = colour;
  ctx.globalAlpha = a;
  ctx.beginPath();
  ctx.ellipse(n.x, n.y, r, r * (flat || 1), 0, 0, 2 * Math.PI);
  ctx.stroke();
}

// The node itself: a filled disc; gives its radius.
function nodeDot(ctx, n, colour, r, a) {
  ctx.globalAlpha = a;
  ctx.fillStyle = colour;
  dot(ctx, n.x, n.y, r);
  ctx.globalAlpha = 1;
  return r;
}

// Round dotted ring circles with their labels above them.
function dottedRings(ctx, g, pal, colour, width, gap) {
  ctx.strokeStyle = colour;
  ctx.lineWidth = width;
  ctx.lineCap = 'round';
  ctx.setLineDash([0.5, gap]);
  for (const r of RINGS) {
    ctx.beginPath();
    ctx.arc(g.cx, g.cy, r.r * g.S, 0, 2 * Math.PI);
    ctx.stroke();
  }
  ctx.setLineDash([]);
  ctx.lineCap = 'butt';
  ringLabels(ctx, g, pal, (i, r) => ({ x: g.cx, y: g.cy - r.r * g.S - 6 }));
}

// What a skin's backdrop draws the same on every frame, drawn once into a canvas of the radar's size and copied on
// each frame after: drawn again only for another size, skin or palette.
// Only the part of the layer that has anything in it is copied, when its pixels fall one to one on the canvas's (the
// rest is transparent and would leave the canvas as it is): blending the whole canvas's worth took a good part of a
// frame.
const radarStillLayer = { key: '', pal: null, canvas: null, box: null };

function stillLayer(ctx, g, pal, paint) {
  const c = radar.canvas;
  const dpr = radar.dpr;
  const key = [curSkin(), c.width, c.height, dpr, g.W, g.H].join(' ');
  const layer = radarStillLayer.canvas || (radarStillLayer.canvas = document.createElement('canvas'));
  if (radarStillLayer.key !== key || radarStillLayer.pal !== pal) {
    // Setting the size also clears it.
    layer.width = c.width;
    layer.height = c.height;
    const lx = layer.getContext('2d');
    lx.setTransform(dpr, 0, 0, dpr, 0, 0);
    paint(lx, g, pal);
    radarStillLayer.key = key;
    radarStillLayer.pal = pal;
    radarStillLayer.box = inkBox(lx, layer.width, layer.height);
  }
  const b = radarStillLayer.box;
  if (!b || c.width !== g.W * dpr || c.height !== g.H * dpr) ctx.drawImage(layer, 0, 0, g.W, g.H);
  else if (b.w) {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.drawImage(layer, b.x, b.y, b.w, b.h, b.x, b.y, b.w, b.h);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  }
}

// The smallest rectangle holding every pixel of a canvas that is not fully transparent; null if it cannot be read.
function inkBox(cx, w, h) {
  let px;
  try {
    px = new Uint32Array(cx.getImageData(0, 0, w, h).data.buffer);
  } catch {
    return null;
  }
  let x0 = w;
  let y0 = h;
  let x1 = -1;
  let y1 = -1;
  for (let y = 0; y < h; y++) {
    const row = y * w;
    let first = -1;
    let last = -1;
    for (let x = 0; x < w; x++)
      if (px[row + x]) {
        if (first < 0) first = x;
        last = x;
      }
    if (first < 0) continue;
    if (y0 === h) y0 = y;
    y1 = y;
    x0 = Math.min(x0, first);
    x1 = Math.max(x1, last);
  }
  return x1 < 0 ? { x: 0, y: 0, w: 0, h: 0 } : { x: x0, y: y0, w: x1 - x0 + 1, h: y1 - y0 + 1 };
}

function dot(ctx, x, y, r) {
  ctx.beginPath();
  ctx.arc(x, y, r, 0, 2 * Math.PI);
  ctx.fill();
}

function hot(a) {
  return a.status === 'active' || a.status === 'attention';
}

function ellipseScale(g, max) {
  return Math.min(max, (g.W / 2 - 16) / (0.44 * g.S));
}

// Lehmer generator: the dark skin's stars sit at the same places every time.
const DARK_STARS = (() => {
  let s = 7;
  const next = () => (s = (s * 16807) % 2147483647) / 2147483647;
  const out = [];
  for (let i = 0; i < 140; i++) out.push({ x: next(), y: next(), r: 0.4 + next() * 1.1, p: next() * 6.28 });
  return out;
})();

function darkSwell(x, y, g) {
  const d = Math.hypot(x - g.cx, (y - g.cy) * 2.6);
  return Math.sin(d * 0.045 - g.t * 1.6) * 5 * Math.exp(-d / (0.45 * g.S));
}

// The water plane's points with the parts of their swell that do not change with time (darkSwell's terms), worked
// out once per size: each frame only takes the sine.
const darkWater = { key: '', pts: null };

function darkWaterPoints(g) {
  const key = g.W + ' ' + g.H;
  if (darkWater.key !== key) {
    const halfW = 0.5 * g.S * ellipseScale(g, 1.35);
    const halfH = 0.5 * g.S * 0.38;
    const pts = new Float64Array(34 * 110 * 4);
    let i = 0;
    for (let r = 0; r < 34; r++) {
      const v = -1 + (2 * r) / 33;
      const y0 = g.cy + v * halfH;
      for (let c = 0; c < 110; c++) {
        const x = g.cx + (-1 + (2 * c) / 109) * halfW;
        const d = Math.hypot(x - g.cx, (y0 - g.cy) * 2.6);
        pts[i++] = x;
        pts[i++] = y0;
        pts[i++] = d * 0.045;
        pts[i++] = Math.exp(-d / (0.45 * g.S));
      }
    }
    darkWater.key = key;
    darkWater.pts = pts;
  }
  return darkWater.pts;
}

// The water's dots written straight into a picture of the plane, each pixel a dot covers given the dot's colour at
// the share of the pixel it covers (as the canvas fills a rectangle), and the picture copied in one draw: filled as
// paths, the 3,740 small rectangles cost several ms of every frame. The dots stand at least 7 px apart, so no pixel
// has two.
const darkWaterPic = { key: '', canvas: null, cx: null, img: null, x: 0, y: 0, used: [] };
const DARK_REST = [0x8b, 0x7c, 0xff, 0.35];
const DARK_CREST = [0x2d, 0xd4, 0xbf, 0.75];

function drawDarkWater(ctx, g) {
  const pts = darkWaterPoints(g);
  const dpr = radar.dpr;
  const pic = darkWaterPic;
  const key = g.W + ' ' + g.H + ' ' + dpr;
  if (pic.key !== key) {
    // The plane's bounds with the swell's 5 px either way and a pixel to spare.
    const halfW = 0.5 * g.S * ellipseScale(g, 1.35);
    const halfH = 0.5 * g.S * 0.38;
    pic.x = Math.floor((g.cx - halfW) * dpr) - 1;
    pic.y = Math.floor((g.cy - halfH - 5) * dpr) - 1;
    const w = Math.ceil((g.cx + halfW + 1.2) * dpr) + 2 - pic.x;
    const h = Math.ceil((g.cy + halfH + 5 + 1.2) * dpr) + 2 - pic.y;
    pic.canvas = pic.canvas || document.createElement('canvas');
    pic.canvas.width = w;
    pic.canvas.height = h;
    pic.cx = pic.canvas.getContext('2d');
    pic.img = pic.cx.createImageData(w, h);
    pic.used = [];
    pic.key = key;
  }
  const img = pic.img;
  const data = img.data;
  const stride = img.width * 4;
  // Only the pixels the last frame's dots covered are cleared: the rest of the picture stays empty.
  const used = pic.used;
  for (const o of used) data[o + 3] = 0;
  used.length = 0;
  const wave = g.t * 1.6;
  const side = 1.2 * dpr;
  for (let i = 0; i < pts.length; i += 4) {
    const lift = Math.sin(pts[i + 2] - wave) * 5 * pts[i + 3];
    const [r, gr, b, a] = lift > 1.6 ? DARK_CREST : DARK_REST;
    const x0 = pts[i] * dpr - pic.x;
    const y0 = (pts[i + 1] - lift) * dpr - pic.y;
    const x1 = x0 + side;
    const y1 = y0 + side;
    for (let py = Math.floor(y0); py < y1; py++) {
      const cy = Math.min(y1, py + 1) - Math.max(y0, py);
      for (let px = Math.floor(x0); px < x1; px++) {
        const k = Math.round(255 * a * cy * (Math.min(x1, px + 1) - Math.max(x0, px)));
        if (k <= 0) continue;
        const o = py * stride + px * 4;
        data[o] = r;
        data[o + 1] = gr;
        data[o + 2] = b;
        data[o + 3] = k;
        used.push(o);
      }
    }
  }
  pic.cx.putImageData(img, 0, 0);
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.drawImage(pic.canvas, pic.x, pic.y);
  ctx.restore();
}

const RADAR = {
  neon: {
    pos: circlePos,
    backdrop(ctx, g, pal) {
      const R = 0.48 * g.S;
      if (ctx.createConicGradient) {
        const a = g.t * 0.6;
        const grad = ctx.createConicGradient(a - 0.9, g.cx, g.cy);
        grad.addColorStop(0, alpha(pal.accent, 0));
        grad.addColorStop(0.143, alpha(pal.accent, 0.28));
        grad.addColorStop(0.1432, alpha(pal.accent, 0));
        grad.addColorStop(1, alpha(pal.accent, 0));
        ctx.fillStyle = grad;
        // Only the wedge the gradient lights: past its 0.1432 of a turn it is transparent.
        ctx.beginPath();
        ctx.moveTo(g.cx, g.cy);
        ctx.arc(g.cx, g.cy, R, a - 0.9, a - 0.9 + 0.1432 * 2 * Math.PI);
        ctx.closePath();
        ctx.fill();
      }
      ctx.lineWidth = 1;
      RINGS.forEach((r, i) => {
        ctx.strokeStyle = alpha(pal.accent, 0.35);
        ctx.setLineDash(i === 1 ? [4, 5] : []);
        ctx.beginPath();
        ctx.arc(g.cx, g.cy, r.r * g.S, 0, 2 * Math.PI);
        ctx.stroke();
      });
      ctx.setLineDash([]);
      ctx.strokeStyle = alpha(pal.accent, 0.45);
      ctx.beginPath();
      const rt = 0.49 * g.S;
      for (let i = 0; i < 120; i++) {
        const a = (i / 120) * 2 * Math.PI + g.t * 0.02;
        const len = i % 10 === 0 ? 8 : 3;
        ctx.moveTo(g.cx + Math.cos(a) * rt, g.cy + Math.sin(a) * rt);
        ctx.lineTo(g.cx + Math.cos(a) * (rt - len), g.cy + Math.sin(a) * (rt - len));
      }
      ctx.stroke();
      ringLabels(ctx, g, pal, (i, r) => ({ x: g.cx, y: g.cy - r.r * g.S - 5 }));
    },
    core(ctx, g, pal, count) {
      const pulse = 0.5 + 0.5 * Math.sin(g.t * 2);
      stampGlow(ctx, pal.accent, g.cx, g.cy, 0.09 * g.S + pulse * 6, 0.5 + 0.3 * pulse);
      ctx.strokeStyle = pal.accent;
      ctx.lineWidth = 1.2;
      for (const [rad, dir] of [
        [0.06, 1],
        [0.045, -1],
      ]) {
        ctx.beginPath();
        for (let k = 0; k <= 6; k++) {
          const a = (k / 6) * 2 * Math.PI + dir * g.t * 0.5;
          const x = g.cx + Math.cos(a) * rad * g.S;
          const y = g.cy + Math.sin(a) * rad * g.S;
          k ? ctx.lineTo(x, y) : ctx.moveTo(x, y);
        }
        ctx.stroke();
      }
      coreCount(ctx, g, pal, count, pal.accent, true);
    },
    node(ctx, n, g, pal, fade) {
      const a = n.a;
      const col = statusColour(pal, a.status);
      ctx.fillStyle = col;
      if (hot(a)) {
        const speed = RINGS[a.ring].speed;
        const R = RINGS[a.ring].r * g.S;
        for (let k = 1; k <= 14; k++) {
          const ang = n.angle - Math.sign(speed || 1) * k * 0.035;
          ctx.globalAlpha = fade * 0.5 * (1 - k / 15);
          ctx.fillRect(g.cx + Math.cos(ang) * R - 1, g.cy + Math.sin(ang) * R - 1, 2, 2);
        }
        ctx.globalAlpha = fade * 0.35;
        ctx.strokeStyle = col;
        ctx.lineWidth = 1;
        ctx.setLineDash([3, 4]);
        ctx.lineDashOffset = -g.t * 20;
        ctx.beginPath();
        ctx.moveTo(g.cx, g.cy);
        ctx.lineTo(n.x, n.y);
        ctx.stroke();
        ctx.setLineDash([]);
        const period = a.status === 'attention' ? 0.9 : 1.6;
        const p = ((g.t + n.phase) % period) / period;
        pulseRing(ctx, n, col, p, 6, 18, fade * (1 - p));
      }
      ctx.globalAlpha = fade;
      let r;
      if (a.ring === 1) {
        r = 7;
        ctx.beginPath();
        ctx.moveTo(n.x, n.y - r);
        ctx.lineTo(n.x + r, n.y);
        ctx.lineTo(n.x, n.y + r);
        ctx.lineTo(n.x - r, n.y);
        ctx.closePath();
        ctx.fill();
      } else {
        r = a.status === 'idle' ? 3.5 : 5.5;
        dot(ctx, n.x, n.y, r);
      }
      ctx.globalAlpha = 1;
      return r;
    },
  },
  dark: {
    pos(angle, ring, g) {
      const f = RINGS[ring].r;
      const x = g.cx + Math.cos(angle) * g.S * f * ellipseScale(g, 1.35);
      const y0 = g.cy + Math.sin(angle) * g.S * f * 0.38;
      return { x, y: y0 - darkSwell(x, y0, g), depth: (Math.sin(angle) + 1) / 2 };
    },
    backdrop(ctx, g, pal) {
      ctx.fillStyle = '#e8e6ff';
      for (const s of DARK_STARS) {
        ctx.globalAlpha = 0.25 + 0.55 * (0.5 + 0.5 * Math.sin(g.t * 1.3 + s.p * 3));
        ctx.fillRect(s.x * g.W, s.y * g.H * 0.55, s.r, s.r);
      }
      ctx.globalAlpha = 1;
      const kx = ellipseScale(g, 1.35);
      drawDarkWater(ctx, g);
      ctx.lineWidth = 1;
      RINGS.forEach((ring, i) => {
        ctx.strokeStyle = alpha(i === 1 ? '#2dd4bf' : '#a78bfa', 0.45);
        ctx.setLineDash(i === 1 ? [4, 5] : []);
        ctx.beginPath();
        for (let k = 0; k <= 64; k++) {
          const p = this.pos((k / 64) * 2 * Math.PI, i, g);
          k ? ctx.lineTo(p.x, p.y) : ctx.moveTo(p.x, p.y);
        }
        ctx.stroke();
      });
      ctx.setLineDash([]);
      ringLabels(ctx, g, pal, (i, r) => ({ x: g.cx + r.r * g.S * kx + 18, y: g.cy + 3 }));
    },
    core(ctx, g, pal, count) {
      const R = 0.062 * g.S;
      const { cx, cy } = g;
      stampStillGlow(ctx, '#8b5cf6', cx, cy, R * 2.6, 0.45);
      ctx.strokeStyle = alpha('#c4b5fd', 0.5);
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.ellipse(cx, cy, R * 1.9, R * 0.45, -0.25, Math.PI, 2 * Math.PI);
      ctx.stroke();
      const body = ctx.createRadialGradient(cx - R * 0.4, cy - R * 0.4, R * 0.1, cx, cy, R);
      body.addColorStop(0, '#a78bfa');
      body.addColorStop(1, '#4c1d95');
      ctx.fillStyle = body;
      dot(ctx, cx, cy, R);
      ctx.save();
      ctx.beginPath();
      ctx.arc(cx, cy, R, 0, 2 * Math.PI);
      ctx.clip();
      ctx.fillStyle = alpha('#ddd6fe', 0.18);
      for (let b = -2; b <= 2; b++) ctx.fillRect(cx - R, cy + b * R * 0.38 - R * 0.08, 2 * R, R * 0.14);
      ctx.strokeStyle = alpha('#ede9fe', 0.22);
      ctx.lineWidth = 0.8;
      for (let m = 0; m < 3; m++) {
        const w = Math.abs(Math.cos(g.t * 0.4 + (m * Math.PI) / 3)) * R;
        ctx.beginPath();
        ctx.ellipse(cx, cy, Math.max(0.5, w), R, 0, 0, 2 * Math.PI);
        ctx.stroke();
      }
      const night = ctx.createLinearGradient(cx - R, cy, cx + R, cy);
      night.addColorStop(0.45, 'rgba(0,0,0,0)');
      night.addColorStop(1, 'rgba(5,3,20,0.7)');
      ctx.fillStyle = night;
      ctx.fillRect(cx - R, cy - R, 2 * R, 2 * R);
      ctx.restore();
      ctx.strokeStyle = alpha('#2dd4bf', 0.8);
      ctx.lineWidth = 1.2;
      ctx.beginPath();
      ctx.arc(cx, cy, R, -2.2, 0.6);
      ctx.stroke();
      ctx.strokeStyle = alpha('#c4b5fd', 0.7);
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.ellipse(cx, cy, R * 1.9, R * 0.45, -0.25, 0, Math.PI);
      ctx.stroke();
      coreCount(ctx, g, pal, count, '#ececf1', false, R + 14);
    },
    node(ctx, n, g, pal, fade) {
      const a = n.a;
      const col = a.status === 'idle' ? '#a9a3c4' : statusColour(pal, a.status);
      const r = 2.2 + 3.6 * n.depth;
      if (hot(a)) stampGlow(ctx, col, n.x, n.y, r * 3, fade * 0.6);
      return nodeDot(ctx, n, col, r, fade * (0.35 + 0.65 * n.depth));
    },
  },
  quenmarle: {
    pos: circlePos,
    backdrop(ctx, g, pal) {
      const grad = ctx.createLinearGradient(g.cx - 0.44 * g.S, g.cy, g.cx + 0.44 * g.S, g.cy);
      grad.addColorStop(0, '#2c9ee0');
      grad.addColorStop(1, '#7727f0');
      ctx.strokeStyle = grad;
      ctx.lineWidth = 1.3;
      const cycles = [14, 22, 30];
      RINGS.forEach((r, i) => {
        const R = r.r * g.S;
        const amp = 2.5 + 2 * Math.sin(g.t * 1.2 + i * 1.7);
        const dir = i % 2 ? -1 : 1;
        ctx.globalAlpha = 0.7;
        ctx.beginPath();
        for (let k = 0; k <= 180; k++) {
          const a = (k / 180) * 2 * Math.PI;
          const rr = R + amp * Math.sin(cycles[i] * a + dir * g.t * 2.2);
          const x = g.cx + Math.cos(a) * rr;
          const y = g.cy + Math.sin(a) * rr;
          k ? ctx.lineTo(x, y) : ctx.moveTo(x, y);
        }
        ctx.stroke();
      });
      ctx.globalAlpha = 1;
      ringLabels(ctx, g, pal, (i, r) => ({ x: g.cx, y: g.cy - r.r * g.S - 9 }));
    },
    core(ctx, g, pal, count) {
      const R = 0.07 * g.S;
      stampStillGlow(ctx, '#5a63e8', g.cx, g.cy, R * 2.4, 0.55);
      const orb = ctx.createLinearGradient(g.cx - R, g.cy - R, g.cx + R, g.cy + R);
      orb.addColorStop(0, '#2c9ee0');
      orb.addColorStop(1, '#7727f0');
      ctx.fillStyle = orb;
      dot(ctx, g.cx, g.cy, R);
      ctx.strokeStyle = orb;
      ctx.lineWidth = 2;
      ctx.beginPath();
      for (let k = 0; k < 40; k++) {
        const a = (k / 40) * 2 * Math.PI;
        const len = 3 + 7 * Math.abs(Math.sin(g.t * 3 + k * 0.9) * Math.cos(g.t * 1.1 + k * 0.37));
        ctx.moveTo(g.cx + Math.cos(a) * (R + 4), g.cy + Math.sin(a) * (R + 4));
        ctx.lineTo(g.cx + Math.cos(a) * (R + 4 + len), g.cy + Math.sin(a) * (R + 4 + len));
      }
      ctx.stroke();
      coreCount(ctx, g, pal, count, '#f2f5ff', false);
    },
    node(ctx, n, g, pal, fade) {
      const a = n.a;
      const col = statusColour(pal, a.status);
      ctx.lineWidth = 1.2;
      if (hot(a))
        for (const off of [0, 0.5]) {
          const p = (g.t / 1.4 + off + n.phase) % 1;
          pulseRing(ctx, n, col, p, 5, 16, fade * (1 - p) * 0.8);
        }
      return nodeDot(ctx, n, col, a.status === 'idle' ? 3.5 : 4.8, fade);
    },
  },
  nature: {
    pos: circlePos,
    backdrop(ctx, g, pal) {
      ctx.lineWidth = 1;
      for (let i = 0; i < 18; i++) {
        ctx.strokeStyle = alpha('#f5f2ea', i % 5 === 0 ? 0.22 : 0.08);
        const y0 = (g.H * (i + 0.5)) / 18;
        ctx.beginPath();
        for (let k = 0; k <= 40; k++) {
          const x = (g.W * k) / 40;
          const y = y0 + Math.sin(x * 0.012 + g.t * 0.15 + i * 0.9) * 9 + Math.sin(x * 0.031 - g.t * 0.1 + i) * 4;
          k ? ctx.lineTo(x, y) : ctx.moveTo(x, y);
        }
        ctx.stroke();
      }
      stillLayer(ctx, g, pal, (lx) => dottedRings(lx, g, pal, alpha('#ffd59a', 0.5), 1.6, 6));
    },
    core(ctx, g, pal, count) {
      const R = 0.06 * g.S;
      stampStillGlow(ctx, '#ffb347', g.cx, g.cy + R * 0.3, R * 3.2, 0.6);
      const sun = ctx.createRadialGradient(g.cx, g.cy, R * 0.2, g.cx, g.cy, R);
      sun.addColorStop(0, '#fff1c9');
      sun.addColorStop(1, '#ffb347');
      ctx.fillStyle = sun;
      dot(ctx, g.cx, g.cy, R);
      coreCount(ctx, g, pal, count, '#3a2a10', false);
    },
    node(ctx, n, g, pal, fade) {
      const a = n.a;
      const col = statusColour(pal, a.status);
      stampGlow(ctx, col, n.x, n.y, hot(a) ? 16 : 10, fade * (hot(a) ? 0.8 : 0.45));
      if (hot(a)) {
        const p = (g.t / 3 + n.phase) % 1;
        ctx.lineWidth = 1;
        pulseRing(ctx, n, col, p, 7, 10, fade * 0.6 * (1 - p));
      }
      return nodeDot(ctx, n, col, a.status === 'idle' ? 3.5 : 4.5, fade);
    },
  },
  halloween: {
    pos: circlePos,
    backdrop(ctx, g, pal) {
      const R = 0.48 * g.S;
      const spokes = [];
      for (let k = 0; k < 14; k++) spokes.push((k / 14) * 2 * Math.PI + 0.04 * Math.sin(g.t * 0.7 + k));
      ctx.strokeStyle = alpha('#e8e0f0', 0.16);
      ctx.lineWidth = 0.8;
      ctx.beginPath();
      for (const a of spokes) {
        ctx.moveTo(g.cx, g.cy);
        ctx.lineTo(g.cx + Math.cos(a) * R, g.cy + Math.sin(a) * R);
      }
      for (let j = 1; j <= 11; j++) {
        const rr = (R * j) / 11;
        for (let k = 0; k < 14; k++) {
          const a0 = spokes[k];
          const a1 = spokes[(k + 1) % 14] + (k === 13 ? 2 * Math.PI : 0);
          const mid = (a0 + a1) / 2;
          const sag = rr * (0.86 + 0.02 * Math.sin(g.t + j));
          ctx.moveTo(g.cx + Math.cos(a0) * rr, g.cy + Math.sin(a0) * rr);
          ctx.quadraticCurveTo(
            g.cx + Math.cos(mid) * sag,
            g.cy + Math.sin(mid) * sag,
            g.cx + Math.cos(a1) * rr,
            g.cy + Math.sin(a1) * rr,
          );
        }
      }
      ctx.stroke();
      stillLayer(ctx, g, pal, (lx) => dottedRings(lx, g, pal, alpha('#ff8a1f', 0.55), 1.5, 7));
    },
    core(ctx, g, pal, count) {
      const R = 0.075 * g.S;
      const { cx, cy } = g;
      stampStillGlow(ctx, '#ff8a1f', cx, cy, R * 2.6, 0.5);
      const moon = ctx.createRadialGradient(cx - R * 0.3, cy - R * 0.3, R * 0.1, cx, cy, R);
      moon.addColorStop(0, '#ffd27a');
      moon.addColorStop(1, '#e2660f');
      ctx.fillStyle = moon;
      dot(ctx, cx, cy, R);
      ctx.fillStyle = alpha('#9a3f06', 0.35);
      for (const [dx, dy, rr] of [
        [-0.35, -0.3, 0.16],
        [0.3, -0.1, 0.12],
        [-0.1, 0.35, 0.1],
        [0.4, 0.35, 0.08],
      ])
        dot(ctx, cx + dx * R, cy + dy * R, rr * R);
      ctx.save();
      ctx.beginPath();
      ctx.arc(cx, cy, R, 0, 2 * Math.PI);
      ctx.clip();
      const bx = cx - R * 1.4 + ((g.t * 0.25) % 1) * R * 2.8;
      const by = cy - R * 0.2 + Math.sin(g.t * 3) * 2;
      const flap = Math.sin(g.t * 14) * 3;
      ctx.fillStyle = '#120a14';
      ctx.beginPath();
      ctx.moveTo(bx, by);
      ctx.quadraticCurveTo(bx - 5, by - 4 - flap, bx - 10, by - 1 + flap);
      ctx.quadraticCurveTo(bx - 6, by + 1, bx, by + 3);
      ctx.quadraticCurveTo(bx + 6, by + 1, bx + 10, by - 1 + flap);
      ctx.quadraticCurveTo(bx + 5, by - 4 - flap, bx, by);
      ctx.fill();
      ctx.restore();
      coreCount(ctx, g, pal, count, '#f4ede4', false, R + 16, "'Creepster', " + pal.display);
    },
    node(ctx, n, g, pal, fade) {
      const a = n.a;
      const col = statusColour(pal, a.status);
      let r = a.status === 'idle' ? 3.5 : 4.8;
      let al = fade;
      if (hot(a)) {
        const flick = 0.78 + 0.22 * Math.sin(g.t * 11 + n.phase * 7) * Math.sin(g.t * 7.3 + n.phase * 3);
        al *= flick;
        r *= 0.9 + 0.15 * flick;
        stampGlow(ctx, col, n.x, n.y, 14 * flick, fade * 0.7);
      }
      return nodeDot(ctx, n, col, r, al);
    },
  },
  synthwave: {
    pos(angle, ring, g) {
      const f = RINGS[ring].r;
      return {
        x: g.cx + Math.cos(angle) * g.S * f * ellipseScale(g, 1.3),
        y: g.cy + 0.06 * g.S + Math.sin(angle) * g.S * f * 0.42,
        depth: (Math.sin(angle) + 1) / 2,
      };
    },
    backdrop(ctx, g, pal) {
      const hy = g.cy + 0.06 * g.S;
      ctx.strokeStyle = alpha('#ff4fd8', 0.35);
      ctx.lineWidth = 1;
      ctx.beginPath();
      const rows = 12;
      const shift = (g.t * 0.35) % 1;
      for (let k = 0; k < rows; k++) {
        const p = (k + shift) / rows;
        const y = hy + (g.H - hy) * p * p;
        ctx.moveTo(0, y);
        ctx.lineTo(g.W, y);
      }
      ctx.stroke();
      stillLayer(ctx, g, pal, (lx) => this.still(lx, g, pal));
    },
    // The converging lines, the horizon, the ring ellipses and their labels.
    still(ctx, g, pal) {
      const hy = g.cy + 0.06 * g.S;
      ctx.strokeStyle = alpha('#ff4fd8', 0.35);
      ctx.lineWidth = 1;
      ctx.beginPath();
      for (let k = -12; k <= 12; k++) {
        ctx.moveTo(g.cx, hy);
        ctx.lineTo(g.cx + k * g.W * 0.12, g.H);
      }
      ctx.stroke();
      ctx.strokeStyle = '#36f9f6';
      ctx.lineWidth = 1.2;
      ctx.beginPath();
      ctx.moveTo(0, hy);
      ctx.lineTo(g.W, hy);
      ctx.stroke();
      const colours = ['#ff4fd8', '#ff9f43', '#36f9f6'];
      RINGS.forEach((ring, i) => {
        ctx.strokeStyle = alpha(colours[i], 0.6);
        ctx.beginPath();
        ctx.ellipse(g.cx, hy, ring.r * g.S * ellipseScale(g, 1.3), ring.r * g.S * 0.42, 0, 0, 2 * Math.PI);
        ctx.stroke();
      });
      ringLabels(ctx, g, pal, (i, r) => ({ x: g.cx + r.r * g.S * ellipseScale(g, 1.3) + 20, y: hy + 3 }));
    },
    core(ctx, g, pal, count) {
      const R = 0.1 * g.S;
      const hy = g.cy + 0.06 * g.S;
      ctx.save();
      ctx.beginPath();
      ctx.rect(g.cx - R, hy - R, 2 * R, R);
      ctx.clip();
      const sun = ctx.createLinearGradient(0, hy - R, 0, hy);
      sun.addColorStop(0, '#ffd319');
      sun.addColorStop(1, '#ff2975');
      ctx.fillStyle = sun;
      dot(ctx, g.cx, hy, R);
      ctx.fillStyle = '#1d0833';
      for (let k = 0; k < 5; k++) {
        const y = hy - R * 0.45 + k * R * 0.1;
        ctx.fillRect(g.cx - R, y, 2 * R, 1.5 + k * 0.8);
      }
      ctx.restore();
      coreCount(ctx, g, pal, count, '#f6efff', false, -R * 0.45);
    },
    node(ctx, n, g, pal, fade) {
      const a = n.a;
      const col = a.status === 'idle' ? '#b9a7e0' : statusColour(pal, a.status);
      const r = 2.5 + 3.5 * n.depth;
      if (hot(a)) {
        const beam = ctx.createLinearGradient(0, n.y - 60, 0, n.y);
        beam.addColorStop(0, alpha(col, 0));
        beam.addColorStop(1, alpha(col, 0.55 * fade));
        ctx.fillStyle = beam;
        ctx.fillRect(n.x - 1.2, n.y - 60, 2.4, 60);
        const p = (g.t / 1.5 + n.phase) % 1;
        ctx.lineWidth = 1;
        pulseRing(ctx, n, col, p, 5, 16, fade * (1 - p), 0.4);
      }
      return nodeDot(ctx, n, col, r, fade * (0.5 + 0.5 * n.depth));
    },
  },
};

function coreCount(ctx, g, pal, count, colour, withGlow, dy, font) {
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  const y = g.cy + (dy || 0);
  if (withGlow) stampGlow(ctx, colour, g.cx, y - 2, 22, 0.35);
  ctx.fillStyle = colour;
  ctx.font = '700 20px ' + (font || pal.display);
  ctx.fillText(String(count), g.cx, y - 4);
  ctx.font = '600 8px ' + pal.mono;
  ctx.fillText('ACTIVE', g.cx, y + 11);
  ctx.textBaseline = 'alphabetic';
}

function radarVisible() {
  const c = radar.canvas;
  return !!(c && c.isConnected && c.offsetWidth > 0 && c.offsetHeight > 0 && !document.hidden);
}

// Draws one frame; false when there is nothing to draw (no painter for the
// skin, the canvas not on screen), and so no next frame to ask for.
function drawRadarFrame(now, still) {
  const c = radar.canvas;
  const r = RADAR[curSkin()];
  if (!r || !radarVisible()) {
    radar.hover = null;
    hideRadarTip();
    // The page's own layers again (32-radar-under.js): the radar's picture of them is not kept up while hidden.
    underShow(false);
    return false;
  }
  if (!radar.w) resizeRadar();
  const W = radar.w;
  const H = radar.h;
  if (!W || !H) return false;
  const pal = radarPalette();
  const g = { W, H, cx: W / 2, cy: H / 2, S: Math.min(W, H), t: now / 1000 };
  // What lies under the canvas first (32-radar-under.js), or a cleared transparent canvas.
  const ctx = underFrame();
  r.backdrop(ctx, g, pal);
  const nodes = radar.order;
  let activeCount = 0;
  for (const n of nodes) {
    n.angle = n.phase + g.t * RINGS[n.a.ring].speed;
    const p = r.pos(n.angle, n.a.ring, g);
    n.x = p.x;
    n.y = p.y;
    n.depth = p.depth;
    if (n.a.status === 'active') activeCount++;
  }
  nodes.sort((a, b) => a.depth - b.depth);
  let coreDone = false;
  let hover = null;
  let best = 14 * 14;
  for (const n of nodes) {
    if (!coreDone && n.depth >= 0.5) {
      r.core(ctx, g, pal, activeCount);
      coreDone = true;
    }
    // A still frame shows a node that came after the motion stopped at once.
    const fade = still ? 1 : Math.min(1, (now - n.born) / 800);
    n.r = r.node(ctx, n, g, pal, Math.max(0, fade));
    drawMoons(ctx, n, g, pal, Math.max(0, fade), r);
    const dx = n.x - radar.px;
    const dy = n.y - radar.py;
    if (dx * dx + dy * dy <= best) {
      best = dx * dx + dy * dy;
      hover = n;
    }
  }
  if (!coreDone) r.core(ctx, g, pal, activeCount);
  radar.hover = hover;
  if (hover) {
    ctx.strokeStyle = pal.text;
    ctx.lineWidth = 1.2;
    ctx.beginPath();
    ctx.arc(hover.x, hover.y, hover.r + 6, 0, 2 * Math.PI);
    ctx.stroke();
    showRadarTip(hover.a, pal);
  } else hideRadarTip();
  const cursor = hover ? (hover.a.url ? 'pointer' : 'crosshair') : 'crosshair';
  if (radar.cursor !== cursor) c.style.cursor = radar.cursor = cursor;
  return true;
}

// Asked for less motion, the radar holds still: one frame is drawn whenever
// something changes what it shows (a snapshot, a resize, a skin) and no next
// one is asked for. The nodes stay where the motion stopped.
const RADAR_STILL = typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-motion: reduce)') : null;

function radarStill() {
  return !!(RADAR_STILL && RADAR_STILL.matches);
}

function radarFrame(now) {
  radar.frame = 0;
  if (radarStill()) {
    if (radar.stillAt === null) radar.stillAt = now;
    drawRadarFrame(radar.stillAt, true);
    return;
  }
  radar.stillAt = null;
  if (drawRadarFrame(now)) wakeRadar();
}

// Every painter moves with time, so a shown radar draws each frame; a hidden
// one (another tab or app, a skin without a painter, the page in the
// background) stops asking for frames: each frame would cost a repaint of
// the blurred panels for nothing. Whatever may show it again wakes it here.
function wakeRadar() {
  if (radar.running && !radar.frame) radar.frame = requestAnimationFrame(radarFrame);
}

function drawMoons(ctx, n, g, pal, fade, r) {
  let running = 0;
  for (const s of n.a.subs || []) if (s.active) running++;
  if (!running) return;
  const flat = n.depth === 1 ? 1 : 0.45;
  ctx.strokeStyle = pal.heading;
  ctx.fillStyle = pal.heading;
  ctx.lineWidth = 0.8;
  for (let k = 0; k < running; k++) {
    const orbit = n.r + 9 + (k % 2 ? 4 : 0);
    const a = g.t * 1.8 + (k * 2 * Math.PI) / running + n.phase;
    ctx.globalAlpha = 0.35 * fade;
    ctx.beginPath();
    ctx.ellipse(n.x, n.y, orbit, orbit * flat, 0, 0, 2 * Math.PI);
    ctx.stroke();
    const mx = n.x + Math.cos(a) * orbit;
    const my = n.y + Math.sin(a) * orbit * flat;
    stampGlow(ctx, pal.heading, mx, my, 6, 0.6 * fade);
    ctx.globalAlpha = fade;
    dot(ctx, mx, my, 2.4);
  }
  ctx.globalAlpha = 1;
}

function radarTipEl() {
  return $('radarTip');
}

function showRadarTip(a, pal) {
  const el = radarTipEl();
  if (!el) return;
  const key = a.id + '\n' + a.title + a.sub + a.status + a.t + a.meta + ago(a.t);
  if (radar.tipKey !== key) {
    radar.tipKey = key;
    el.innerHTML = html`<b>${a.title}</b><div>${a.sub}</div><div><span style="color:${statusColour(pal, a.status)}">${String(
      a.status,
    ).toUpperCase()}</span> · ${ago(a.t)} ago</div><div class="tip-meta">${a.meta}</div>`;
  }
  el.hidden = false;
  const cr = radar.canvas.getBoundingClientRect();
  let x = cr.left + radar.px + 16;
  let y = cr.top + radar.py + 16;
  const w = el.offsetWidth;
  const hh = el.offsetHeight;
  x = Math.max(8, Math.min(x, window.innerWidth - w - 8));
  y = Math.max(8, Math.min(y, window.innerHeight - hh - 8));
  el.style.left = x + 'px';
  el.style.top = y + 'px';
}

function hideRadarTip() {
  const el = radarTipEl();
  if (el && !el.hidden) {
    el.hidden = true;
    radar.tipKey = '';
  }
}

function startRadar() {
  const c = $('radar');
  if (!c || radar.running) return;
  radar.canvas = c;
  radar.ctx = c.getContext('2d');
  radar.running = true;
  // Browser APIs: an old engine lacks them, and the page works without them.
  if (typeof ResizeObserver === 'function') new ResizeObserver(resizeRadar).observe(c);
  c.addEventListener('pointermove', (e) => {
    const r = c.getBoundingClientRect();
    radar.px = e.clientX - r.left;
    radar.py = e.clientY - r.top;
    wakeRadar();
  });
  c.addEventListener('pointerleave', () => {
    radar.px = radar.py = -1e6;
  });
  c.addEventListener('click', () => {
    const n = radar.hover;
    if (n) openTab(n.a);
  });
  // A skin with a painter, or the page back in front, starts the loop again.
  if (typeof MutationObserver === 'function')
    new MutationObserver(wakeRadar).observe(document.documentElement, {
      attributes: true,
      attributeFilter: ['data-skin'],
    });
  document.addEventListener('visibilitychange', wakeRadar);
  // Dropping the preference starts the loop again; taking it draws the still frame.
  if (RADAR_STILL && RADAR_STILL.addEventListener) RADAR_STILL.addEventListener('change', wakeRadar);
  resizeRadar();
}
