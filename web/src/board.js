// The 5x3 board: symbols, reels that spin and stop one after another, winning lines drawn
// over the cells, scatters, and the wilds held in place during free spins.

export const REELS = 5;
export const ROWS = 3;
export const SCATTER = 12;
export const isWild = (s) => s >= 13 && s <= 15;

// How each symbol value looks. 1-11 pay on lines, 12 is the scatter, 13-15 the wilds whose
// multipliers (x1, x2, x3) add up on a line.
export const SYMBOLS = {
  1: { glyph: '10', name: 'ten', kind: 'low' },
  2: { glyph: 'J', name: 'jack', kind: 'low' },
  3: { glyph: 'Q', name: 'queen', kind: 'low' },
  4: { glyph: 'K', name: 'king', kind: 'low' },
  5: { glyph: 'A', name: 'ace', kind: 'mid' },
  6: { glyph: '♣', name: 'club', kind: 'mid' },
  7: { glyph: '♦', name: 'diamond', kind: 'mid' },
  8: { glyph: '♥', name: 'heart', kind: 'mid' },
  9: { glyph: '♠', name: 'spade', kind: 'high' },
  10: { glyph: '★', name: 'star', kind: 'high' },
  11: { glyph: '7', name: 'seven', kind: 'top' },
  12: { glyph: 'FREE', name: 'scatter', kind: 'scatter' },
  13: { glyph: 'W', name: 'wild x1', kind: 'wild', mul: 1 },
  14: { glyph: 'W', name: 'wild x2', kind: 'wild', mul: 2 },
  15: { glyph: 'W', name: 'wild x3', kind: 'wild', mul: 3 },
};

// Shown before the first spin: every symbol once.
export const INTRO_CARDS = [
  [11, 10, 9],
  [15, 12, 14],
  [8, 13, 7],
  [6, 5, 4],
  [3, 2, 1],
];

const LINE_COLORS = [
  '#ffd166',
  '#06d6a0',
  '#4cc9f0',
  '#f72585',
  '#b8f35d',
  '#ff9f1c',
  '#c77dff',
  '#ff5d8f',
  '#2ec4b6',
  '#e9ff70',
];
export const lineColor = (line) => LINE_COLORS[(line - 1) % LINE_COLORS.length];

const key = (x, y) => `${x},${y}`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class Board {
  // el: the board element; speed: 1 for the normal pace, smaller is faster (0: no delays).
  constructor(el, speed = 1) {
    this.el = el;
    this.speed = speed;
    this.cells = []; // cells[x][y]
    this.cards = INTRO_CARDS;
    for (let x = 0; x < REELS; x++) {
      const reel = document.createElement('div');
      reel.className = 'reel';
      reel.dataset.x = x;
      this.cells.push([]);
      for (let y = 0; y < ROWS; y++) {
        const cell = document.createElement('div');
        cell.className = 'cell';
        cell.dataset.x = x;
        cell.dataset.y = y;
        cell.innerHTML = '<span class="glyph"></span><span class="badge"></span>';
        reel.append(cell);
        this.cells[x].push(cell);
      }
      el.append(reel);
    }
    this.svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    this.svg.classList.add('paylines');
    this.svg.setAttribute('aria-hidden', 'true');
    el.append(this.svg);
    this.combos = [];
    this.label = String;
    new ResizeObserver(() => this.drawLines()).observe(el);
  }

  setCell(x, y, symbol) {
    const cell = this.cells[x][y];
    const s = SYMBOLS[symbol] || { glyph: '?', name: `symbol ${symbol}`, kind: 'low' };
    cell.dataset.symbol = symbol;
    cell.dataset.kind = s.kind;
    cell.querySelector('.glyph').textContent = s.glyph;
    cell.querySelector('.badge').textContent = s.mul ? `×${s.mul}` : '';
    cell.setAttribute('aria-label', s.name);
  }

  // Shows a board (reel by reel, rows top to bottom) with the held wilds marked.
  show(cards, held = new Map()) {
    this.cards = cards;
    for (let x = 0; x < REELS; x++) {
      for (let y = 0; y < ROWS; y++) this.setCell(x, y, cards[x][y]);
    }
    this.markHeld(held);
  }

  markHeld(held) {
    for (let x = 0; x < REELS; x++) {
      for (let y = 0; y < ROWS; y++) this.cells[x][y].classList.toggle('held', held.has(key(x, y)));
    }
  }

  clearWins() {
    this.el.classList.remove('has-wins');
    for (const cell of this.el.querySelectorAll('.cell')) cell.classList.remove('win', 'scatter-win');
    this.combos = [];
    this.drawLines();
  }

  // Marks the winning cells, the scatters of an award and draws the winning lines, each
  // with its amount written by `label` (amount -> text).
  showWins(image, label = String) {
    this.label = label;
    for (const [x, y] of image.winCards || []) this.cells[x][y].classList.add('win');
    if (image.wonFreeSpins) {
      for (let x = 0; x < REELS; x++) {
        for (let y = 0; y < ROWS; y++) {
          if (image.cards[x][y] === SCATTER) this.cells[x][y].classList.add('scatter-win');
        }
      }
    }
    this.combos = image.winCombo || [];
    this.el.classList.toggle('has-wins', this.combos.length > 0);
    this.drawLines();
  }

  // One polyline per winning line through the centres of its matching cells, with its
  // number at the start and its amount at the end; drawn in the board's own pixels so that
  // it meets the cells. Amounts of lines that end in the same cell are stacked upwards.
  drawLines() {
    const box = this.el.getBoundingClientRect();
    this.svg.setAttribute('viewBox', `0 0 ${box.width} ${box.height}`);
    this.svg.replaceChildren();
    const ns = 'http://www.w3.org/2000/svg';
    const endKey = (c) => key(c.winPos[c.winPos.length - 1].x, c.winPos[c.winPos.length - 1].y);
    const starting = new Map(); // first cell -> lines drawn from there so far
    const ending = new Map(); // last cell -> lines drawn to there so far
    for (const combo of this.combos) {
      const rects = combo.winPos.map(({ x, y }) => this.cells[x][y].getBoundingClientRect());
      const points = rects.map((r) => [r.left - box.left + r.width / 2, r.top - box.top + r.height / 2]);
      // The number sits at the left edge of the first cell, clear of its symbol; numbers of
      // lines that start in the same cell are stacked downwards.
      const first = `${combo.winPos[0].x},${combo.winPos[0].y}`;
      const j = starting.get(first) || 0;
      starting.set(first, j + 1);
      const start = [rects[0].left - box.left + 13, rects[0].top - box.top + 13 + 24 * j];
      const g = document.createElementNS(ns, 'g');
      g.dataset.line = combo.line;
      g.style.setProperty('--line', lineColor(combo.line));
      const line = document.createElementNS(ns, 'polyline');
      line.setAttribute('points', [start, ...points].map((p) => p.join(',')).join(' '));
      const badge = document.createElementNS(ns, 'circle');
      badge.setAttribute('cx', start[0]);
      badge.setAttribute('cy', start[1]);
      badge.setAttribute('r', 11);
      const label = document.createElementNS(ns, 'text');
      label.setAttribute('x', start[0]);
      label.setAttribute('y', start[1]);
      label.textContent = combo.line;
      const amount = Math.round(combo.winGold * combo.mul * 1e9) / 1e9;
      g.dataset.amount = amount;
      // The amount at the foot of the last cell, clear of its symbol.
      const last = rects[rects.length - 1];
      const k = ending.get(endKey(combo)) || 0;
      ending.set(endKey(combo), k + 1);
      const pill = document.createElementNS(ns, 'text');
      pill.classList.add('amount');
      pill.setAttribute('x', points[points.length - 1][0]);
      pill.setAttribute('y', last.bottom - box.top - 12 - 18 * k);
      pill.textContent = this.label(amount);
      g.append(line, badge, label, pill);
      this.svg.append(g);
    }
  }

  // Starts the reels; the held cells stay as they are. Returns the spin's control:
  //   stop(cards): lands the reels on `cards` one after another (resolves when all stopped);
  //   cancel(): puts the board back as it was (the spin was not played).
  startSpin(held = new Map()) {
    const before = this.cards;
    const started = performance.now();
    const spinning = new Set([0, 1, 2, 3, 4]);
    this.clearWins();
    this.el.dataset.state = 'spinning';
    const blur = () => {
      for (const x of spinning) {
        for (let y = 0; y < ROWS; y++) {
          if (!held.has(key(x, y))) this.setCell(x, y, 1 + Math.floor(Math.random() * 12));
        }
      }
    };
    for (let x = 0; x < REELS; x++) this.cells[x][0].parentElement.classList.add('spinning');
    blur();
    const timer = setInterval(blur, 70);
    const finish = () => {
      clearInterval(timer);
      for (let x = 0; x < REELS; x++) this.cells[x][0].parentElement.classList.remove('spinning');
      this.el.dataset.state = 'idle';
    };
    return {
      stop: async (cards) => {
        await sleep(Math.max(0, 500 * this.speed - (performance.now() - started)));
        for (let x = 0; x < REELS; x++) {
          spinning.delete(x);
          const reel = this.cells[x][0].parentElement;
          reel.classList.remove('spinning');
          for (let y = 0; y < ROWS; y++) this.setCell(x, y, cards[x][y]);
          reel.classList.add('landed');
          setTimeout(() => reel.classList.remove('landed'), 250);
          if (x < REELS - 1) await sleep(180 * this.speed);
        }
        this.cards = cards;
        finish();
      },
      cancel: () => {
        finish();
        this.show(before, held);
      },
    };
  }
}

// The wilds of a free-spin board: each stays where it is, with its value, for the rest of
// the free game (the server overlays them on every later free spin).
export function wildsOf(cards) {
  const held = new Map();
  for (let x = 0; x < REELS; x++) {
    for (let y = 0; y < ROWS; y++) {
      if (isWild(cards[x][y])) held.set(key(x, y), cards[x][y]);
    }
  }
  return held;
}

// A small read-only board, for the recap.
export function miniBoard(cards) {
  const el = document.createElement('div');
  el.className = 'mini-board';
  for (let y = 0; y < ROWS; y++) {
    for (let x = 0; x < REELS; x++) {
      const s = SYMBOLS[cards[x][y]] || { glyph: '?', kind: 'low' };
      const cell = document.createElement('span');
      cell.dataset.kind = s.kind;
      cell.textContent = s.glyph;
      el.append(cell);
    }
  }
  return el;
}
