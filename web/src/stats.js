// The math view: what this page has seen of the game, from the server's replies. A round
// is a paid spin (or the spin that pays for a bought feature) with the free game it starts;
// the win distribution counts rounds by their win in bets, as the game's simulator does,
// and the RTP is everything won over everything staked so far.

export const BUCKETS = [
  { label: '0', test: (w) => w === 0 },
  { label: '0-1', test: (w) => w < 1 },
  { label: '1-2', test: (w) => w < 2 },
  { label: '2-5', test: (w) => w < 5 },
  { label: '5-10', test: (w) => w < 10 },
  { label: '10-20', test: (w) => w < 20 },
  { label: '20-50', test: (w) => w < 50 },
  { label: '50-100', test: (w) => w < 100 },
  { label: '100-200', test: (w) => w < 200 },
  { label: '200-500', test: (w) => w < 500 },
  { label: '500-1000', test: (w) => w < 1000 },
  { label: '>=1000', test: () => true },
];

export class SessionStats {
  constructor() {
    this.spins = 0;
    this.staked = 0;
    this.won = 0;
    this.rounds = 0;
    this.bought = 0;
    this.freeGames = 0;
    this.counts = BUCKETS.map(() => 0);
    this.rtp = []; // RTP in percent after each spin that had a stake by then
    this.round = null; // {bet, win} of the round in play
  }

  // One played spin: what it cost, what it won, its bet, whether it paid for a bought
  // feature, whether it started a free game and whether its round is over.
  record({ cost, win, bet, bought, freeGameStarted, roundOver }) {
    this.spins += 1;
    this.staked += cost;
    this.won += win;
    if (bought) this.bought += 1;
    if (freeGameStarted) this.freeGames += 1;
    if (!this.round) this.round = { bet, win: 0 };
    this.round.win += win;
    if (roundOver) {
      const inBets = this.round.win / this.round.bet;
      this.counts[BUCKETS.findIndex((b) => b.test(inBets))] += 1;
      this.rounds += 1;
      this.round = null;
    }
    if (this.staked > 0) this.rtp.push((100 * this.won) / this.staked);
  }

  get currentRtp() {
    return this.staked > 0 ? (100 * this.won) / this.staked : null;
  }
}

const ns = 'http://www.w3.org/2000/svg';
function el(name, attrs = {}, text) {
  const e = document.createElementNS(ns, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

// Horizontal bars, one per bucket: share of rounds, with the count.
export function drawDistribution(svg, stats) {
  const rowH = 17,
    labelW = 64,
    barW = 190,
    width = labelW + barW + 70;
  svg.setAttribute('viewBox', `0 0 ${width} ${BUCKETS.length * rowH + 4}`);
  svg.replaceChildren();
  const total = stats.rounds;
  const most = Math.max(1, ...stats.counts);
  BUCKETS.forEach((b, i) => {
    const y = i * rowH + 2;
    const n = stats.counts[i];
    svg.append(el('text', { x: labelW - 6, y: y + 12, class: 'axis', 'text-anchor': 'end' }, b.label));
    svg.append(el('rect', { x: labelW, y: y + 2, width: barW, height: rowH - 5, class: 'track' }));
    if (n > 0) {
      svg.append(
        el('rect', {
          x: labelW,
          y: y + 2,
          width: Math.max(1.5, (barW * n) / most),
          height: rowH - 5,
          class: 'bar',
        }),
      );
    }
    const share = total ? `${((100 * n) / total).toFixed(1)}% (${n})` : '';
    svg.append(el('text', { x: labelW + barW + 6, y: y + 12, class: 'value' }, share));
  });
}

// The session's RTP after each spin, against the 100% line. The scale grows with the
// highest value seen, up to 1000%; higher values are drawn at the top edge.
export function drawRtp(svg, stats) {
  const w = 320,
    h = 150,
    left = 38,
    right = 8,
    top = 8,
    bottom = 20;
  svg.setAttribute('viewBox', `0 0 ${w} ${h}`);
  svg.replaceChildren();
  const series = stats.rtp;
  const peak = Math.min(1000, Math.max(150, ...series));
  const ceiling = Math.ceil(peak / 50) * 50;
  const plotW = w - left - right,
    plotH = h - top - bottom;
  const yOf = (v) => top + plotH * (1 - Math.min(v, ceiling) / ceiling);
  const step = ceiling <= 200 ? 50 : ceiling <= 500 ? 100 : 250;
  for (let v = 0; v <= ceiling; v += step) {
    svg.append(el('line', { x1: left, x2: w - right, y1: yOf(v), y2: yOf(v), class: 'grid' }));
    svg.append(el('text', { x: left - 4, y: yOf(v) + 4, class: 'axis', 'text-anchor': 'end' }, `${v}%`));
  }
  svg.append(el('line', { x1: left, x2: w - right, y1: yOf(100), y2: yOf(100), class: 'par' }));
  const n = series.length;
  const spins = `${stats.spins} spin${stats.spins === 1 ? '' : 's'}`;
  svg.append(el('text', { x: w - right, y: h - 5, class: 'axis', 'text-anchor': 'end' }, spins));
  if (n === 0) return;
  // At most a few hundred points: every k-th value, and always the last.
  const k = Math.max(1, Math.ceil(n / 300));
  const points = [];
  for (let i = 0; i < n; i += k) points.push([i, series[i]]);
  if (points[points.length - 1][0] !== n - 1) points.push([n - 1, series[n - 1]]);
  const xOf = (i) => left + (n === 1 ? plotW : (plotW * i) / (n - 1));
  svg.append(
    el('polyline', {
      points: points.map(([i, v]) => `${xOf(i).toFixed(1)},${yOf(v).toFixed(1)}`).join(' '),
      class: 'rtp',
    }),
  );
  const [li, lv] = points[points.length - 1];
  svg.append(el('circle', { cx: xOf(li), cy: yOf(lv), r: 3, class: 'rtp-dot' }));
}
