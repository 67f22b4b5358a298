// The page: signs in, shows the player's state as the server reports it, plays spins and
// bought features, and keeps the session alive. Every amount on screen comes from a reply.
//
// Address parameters: server=<origin> plays against another server than the page's own;
// speed=<factor> scales the reel animation (0 = none); heartbeat=<ms> the heartbeat period.
import { GameClient, SessionExpired, TransportError, jsonOf } from './api.js';
import { Board, INTRO_CARDS, SYMBOLS, lineColor, miniBoard, wildsOf } from './board.js';
import { betChoices, money, round9 } from './format.js';
import { Market } from './market.js';
import { renderRecall } from './recall.js';
import { SessionStats, drawDistribution, drawRtp } from './stats.js';

const params = new URLSearchParams(location.search);
const numberParam = (name, fallback) => {
  const v = Number(params.get(name));
  return params.has(name) && Number.isFinite(v) && v >= 0 ? v : fallback;
};
const SPEED = numberParam('speed', 1);
const HEARTBEAT_MS = Math.max(200, numberParam('heartbeat', 60000));

const $ = (selector) => document.querySelector(selector);
const ui = {
  player: $('#player'),
  credit: $('#credit'),
  bet: $('#bet'),
  spin: $('#spin'),
  buy: $('#buy'),
  notice: $('#notice'),
  win: $('#win'),
  lines: $('#lines-list'),
  free: $('#free'),
  recap: $('#recap'),
  recapBody: $('#recap-body'),
  recapClose: $('#recap-close'),
  summary: $('#stats-summary'),
  rtpChart: $('#rtp-chart'),
  distChart: $('#dist-chart'),
  recallList: $('#recall-list'),
  recallLoad: $('#recall-load'),
};
// The player of this tab, kept across a reload of the page (not across tabs).
const PLAYER_KEY = 'korvu.player';

const client = new GameClient(params.get('server') || '');
const board = new Board($('#board'), SPEED);
const stats = new SessionStats();
const market = new Market(
  {
    pace: $('#pace'),
    figures: $('#figures'),
    rtp: $('#rtp'),
    reality: $('#reality'),
    realityBody: $('#reality-body'),
    realityContinue: $('#reality-continue'),
    realityStop: $('#reality-stop'),
  },
  (v) => fmt(v),
  (text) => {
    if (text) notice(text, 'info');
    render();
  },
);

const state = {
  signedIn: false,
  busy: false,
  credit: null,
  symbol: '$',
  bet: 0,
  buyBonus: 100,
  free: 0, // free spins left
  freeAwarded: 0, // free spins of the current free game
  freePlayed: 0,
  freeWin: 0, // the free game's running win, as the last image reports it
  pendingBuys: 0, // features bought and not yet paid for by a spin
  pendingBet: 0, // the bet they were bought at
  freeStart: null, // {cards, bought} of the spin that started the free game
  held: new Map(), // "x,y" -> wild held in place during free spins
  stale: false, // a request failed: the credit shown may no longer be the server's
};

// ---- what the player reads ----------------------------------------------------------

function notice(text, kind = 'info') {
  ui.notice.textContent = text;
  ui.notice.dataset.kind = kind;
}

function transportText(e) {
  switch (e.kind) {
    case 'network':
      return 'The game server cannot be reached. Check your connection and try again.';
    case 'timeout':
      return 'The game server did not answer in time. Please try again.';
    case 'status':
      return `The game server answered with an error (HTTP ${e.detail}). Please try again later.`;
    default:
      return 'The game server sent an answer this page cannot read. Please reload the page.';
  }
}

const fmt = (v) => money(v, state.symbol);
const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// An element holding `text`; built as nodes, never parsed as HTML, since amounts and the
// currency symbol come from the server.
function el(tag, text, className = '') {
  const e = document.createElement(tag);
  e.textContent = text;
  if (className) e.className = className;
  return e;
}

function parseJson(text) {
  try {
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

function render() {
  ui.credit.textContent = state.credit === null ? '—' : fmt(state.credit);
  ui.credit.dataset.value = state.credit === null ? '' : String(state.credit);
  ui.credit.classList.toggle('stale', state.stale);
  ui.credit.title = state.stale ? 'The last credit the server confirmed; a request has failed since.' : '';
  ui.player.textContent = client.player ? `Player ${client.player.uid}` : 'Not signed in';
  const inFree = state.free > 0;
  ui.spin.textContent = inFree ? 'Free spin' : 'Spin';
  ui.spin.disabled = state.busy || !state.signedIn || market.blocked(inFree);
  ui.bet.disabled = state.busy || !state.signedIn || inFree;
  const price = round9(state.bet * state.buyBonus);
  ui.buy.textContent = `Buy free spins ${fmt(price)}`;
  ui.buy.dataset.price = String(price);
  ui.buy.disabled = state.busy || !state.signedIn || inFree || market.blocked(false);
  ui.buy.hidden = !market.buyAllowed();
  ui.buy.title = inFree ? 'Free spins are running: the feature can be bought when they are over.' : '';
  ui.free.hidden = !inFree;
  ui.free.dataset.left = String(state.free);
  ui.free.replaceChildren(
    ...(inFree
      ? [
          'Free spins ',
          el('b', String(state.free)),
          ` left of ${state.freeAwarded} · free game win `,
          el('b', fmt(state.freeWin)),
          state.held.size ? ` · ${plural(state.held.size, 'wild')} held` : '',
        ]
      : []),
  );
  document.body.classList.toggle('free-game', inFree);
  document.body.dataset.busy = state.busy ? '1' : '0';
}

function renderBets(bets) {
  ui.bet.replaceChildren(
    ...bets.map((b) => {
      const o = document.createElement('option');
      o.value = String(b);
      o.textContent = fmt(b);
      return o;
    }),
  );
  ui.bet.value = String(state.bet);
}

// `stake`: what the round cost; a win at or below it is not celebrated where the market says so.
function renderSpinResult(image, win, stake = 0) {
  const celebrate = market.celebrate(win, stake);
  ui.win.textContent = celebrate ? `Win ${fmt(win)}` : win > 0 ? `Returned ${fmt(win)}` : '';
  ui.win.dataset.value = String(win);
  ui.win.dataset.celebrate = celebrate ? '1' : '0';
  ui.lines.replaceChildren(
    ...(image.winCombo || []).map((c) => {
      const li = document.createElement('li');
      const amount = round9(c.winGold * c.mul);
      const symbol = image.cards[c.winPos[0].x][c.winPos[0].y];
      li.dataset.line = c.line;
      li.dataset.amount = String(amount);
      li.style.setProperty('--line', lineColor(c.line));
      li.append(
        el('span', '', 'swatch'),
        `Line ${c.line}: ${c.count} × ${SYMBOLS[symbol]?.glyph ?? symbol}`,
        c.mul > 1 ? ` · wilds ×${c.mul} ` : ' ',
        el('b', fmt(amount)),
      );
      return li;
    }),
  );
}

function renderMath() {
  const rtp = stats.currentRtp;
  ui.summary.textContent =
    `${plural(stats.spins, 'spin')}, ${plural(stats.rounds, 'round')}, ` +
    `${plural(stats.freeGames, 'free game')} (${stats.bought} bought) · ` +
    `staked ${fmt(stats.staked)}, won ${fmt(round9(stats.won))} · RTP ${rtp === null ? '—' : `${rtp.toFixed(2)}%`}`;
  ui.summary.dataset.rtp = rtp === null ? '' : String(rtp);
  drawRtp(ui.rtpChart, stats);
  drawDistribution(ui.distChart, stats);
}

// ---- talking to the server ----------------------------------------------------------

// The player's state from getInfo; the bet table only on sign-in.
function applyInfo(info, withBets) {
  state.credit = info.balance;
  state.buyBonus = info.buyBonus || state.buyBonus;
  market.apply(info);
  if (withBets) {
    const { bets, symbol } = betChoices(info.betInfo, info.currency, info.bet);
    state.symbol = symbol;
    state.bet = round9(info.bet > 0 ? info.bet : (bets[0] ?? 1));
    renderBets(bets);
  }
}

async function refreshCredit() {
  const info = await client.getInfo();
  applyInfo(info, false);
  followFreeGame(info);
  state.stale = false;
}

// A spin whose outcome the server could not confirm may have been played after all, and may
// have started a free game: go on from the free spins the server holds. A bought feature is
// always played as a free game, so while one runs no purchase is pending.
function followFreeGame(info) {
  const free = info.freeSpCount > 0 ? info.freeSpCount : 0;
  if (free === state.free) return;
  if (state.free === 0) {
    Object.assign(state, { freeAwarded: free, freePlayed: 0, freeWin: 0, pendingBuys: 0 });
    state.freeStart = null;
  }
  state.free = free;
  state.held = new Map();
  board.markHeld(state.held);
}

// Starts playing as the signed-in player whose state `info` is.
function enter(info) {
  const free = info.freeSpCount > 0 ? info.freeSpCount : 0;
  Object.assign(state, { free, freeAwarded: free, freePlayed: 0, freeWin: 0, pendingBuys: 0, stale: false });
  state.held = new Map();
  applyInfo(info, true);
  state.signedIn = true;
  sessionStorage.setItem(PLAYER_KEY, JSON.stringify(client.player));
  board.show(INTRO_CARDS);
  renderSpinResult({ winCombo: [] }, 0);
}

// A reload goes on as the player this tab played, while the server still knows the session.
async function resume() {
  let saved = null;
  try {
    saved = JSON.parse(sessionStorage.getItem(PLAYER_KEY) || 'null');
  } catch {
    saved = null;
  }
  if (!saved || typeof saved.uid !== 'string' || typeof saved.token !== 'string') return false;
  client.player = { uid: saved.uid, token: saved.token };
  try {
    enter(await client.getInfo());
    return true;
  } catch (e) {
    if (!(e instanceof SessionExpired)) throw e;
    client.player = null;
    return false;
  }
}

async function loadRecall() {
  renderRecall(ui.recallList, await client.history(), fmt);
}

async function signIn(expired) {
  state.signedIn = false;
  render();
  const player = await client.signIn();
  enter(await client.getInfo());
  notice(
    expired
      ? `Your session had expired, so you were signed in again as player ${player.uid}. ` +
          `The new session starts with a credit of ${fmt(state.credit)}; nothing was played.`
      : '',
    expired ? 'warn' : 'info',
  );
}

// Runs one player action at a time. An expired session is renewed by signing in again;
// a transport failure is explained, and the credit is read again once the server answers.
async function act(action) {
  if (state.busy) return;
  state.busy = true;
  render();
  try {
    await action();
  } catch (e) {
    if (e instanceof SessionExpired) {
      await renew();
    } else if (e instanceof TransportError) {
      unsure(e);
    } else {
      throw e;
    }
  } finally {
    state.busy = false;
    render();
  }
}

// A request failed: say so, and have the next heartbeat read the player's state again.
function unsure(e) {
  notice(`${transportText(e)} The credit shown is the last one the server confirmed.`, 'error');
  state.stale = true;
}

async function renew() {
  try {
    await signIn(true);
  } catch (e) {
    if (!(e instanceof TransportError)) throw e;
    state.signedIn = false;
    notice(`Your session has expired and signing in again failed. ${transportText(e)}`, 'error');
    showRetry();
  }
}

// ---- a spin -----------------------------------------------------------------------------

async function spin() {
  // A bought feature is paid and played by a spin at the bet it was bought at.
  const buying = state.pendingBuys > 0 && state.bet === state.pendingBet;
  const kind = state.free > 0 ? 'free' : buying ? 'buy' : 'paid';
  const bet = state.bet;
  const cost = kind === 'free' ? 0 : kind === 'buy' ? round9(bet * state.buyBonus) : bet;
  if (kind !== 'buy') notice('');
  ui.win.textContent = '';
  ui.lines.replaceChildren();
  const ack = kind === 'free' ? false : market.roundStarting();
  const reels = board.startSpin(state.held);
  let ret, image;
  try {
    ret = await client.spin(bet, ack);
    const spinList = ret.err ? null : jsonOf(ret.spinList);
    image = spinList && spinList.si && spinList.si[spinList.si.length - 1];
  } catch (e) {
    reels.cancel();
    throw e;
  }
  if (!image) {
    reels.cancel();
    await refused(ret.err, cost, ret);
    return;
  }
  if (ret.sessionMs || ret.sessionNet) market.figures(ret.sessionMs, ret.sessionNet);
  await reels.stop(image.cards);
  state.stale = false;

  const freeBefore = state.free;
  const started = freeBefore === 0 && ret.free > 0;
  const over = freeBefore > 0 && ret.free === 0;
  // A free spin reports its own win apart from the free game's running total.
  const win = kind === 'free' ? image.tumbleWinGold : image.totalWinGold;
  state.credit = ret.balance;
  state.free = ret.free;
  if (kind === 'buy') state.pendingBuys = Math.max(0, state.pendingBuys - 1);
  if (started) {
    Object.assign(state, { freeAwarded: ret.free, freePlayed: 0, freeWin: image.totalWinGold });
    state.freeStart = { cards: image.cards, bought: kind === 'buy' };
    state.held = new Map();
  }
  if (kind === 'free') {
    state.freePlayed += 1;
    state.freeWin = image.totalWinGold;
    state.held = over ? new Map() : wildsOf(image.cards);
  }
  board.markHeld(state.held);
  board.showWins(image, fmt);
  renderSpinResult(image, win, kind === 'free' ? state.bet : cost);
  stats.record({
    cost,
    win,
    bet,
    bought: kind === 'buy',
    freeGameStarted: started,
    roundOver: state.free === 0,
  });
  renderMath();

  if (started) {
    const scatters = image.cards.flat().filter((s) => s === 12).length;
    const draws = image.freeSpinsSeq ? ` (${image.freeSpinsSeq.join(' + ')})` : '';
    notice(
      `${scatters} scatters: ${ret.free} free spins${draws}! Wilds that land stay in place until they are over.`,
      'good',
    );
  }
  if (over) await recap(state.freePlayed);
}

// The spin was not played: say why in the player's words, and show the credit the
// server holds now.
async function refused(err, cost, ret) {
  await refreshCredit();
  const rule = market.refused(err, ret);
  if (rule) return notice(rule, 'warn');
  switch (err) {
    case 'server.bz':
      notice(
        `Not enough credit: this spin costs ${fmt(cost)} and your credit is ${fmt(state.credit)}. ` +
          'Choose a smaller bet.',
        'warn',
      );
      break;
    case 'server.bet':
      notice(`The game does not accept a bet of ${fmt(state.bet)}. Choose another bet.`, 'warn');
      break;
    case 'server.busy':
      notice('The game could not play this spin just now. Nothing was charged; please try again.', 'warn');
      break;
    case 'server.unknown':
      notice(
        'The game could not confirm whether this spin was played. The credit shown is what the server ' +
          'holds now; if it was played, its result is in the credit.',
        'warn',
      );
      break;
    case 'read body error':
    case 'unmarshal body error':
      notice(
        'The game server could not read the spin request. Nothing was charged; please reload the page.',
        'error',
      );
      break;
    case '':
      notice('The game server could not play this spin. Nothing was charged; please try again.', 'error');
      break;
    default:
      notice(`The game server refused the spin (${err}). Nothing was charged.`, 'warn');
  }
}

// ---- the bought feature -------------------------------------------------------------

async function buy() {
  const bet = state.bet;
  const price = round9(bet * state.buyBonus);
  const before = state.pendingBuys;
  const ret = await client.buyFree(bet, 1, state.buyBonus);
  if (ret.buyBonus !== state.buyBonus) {
    state.buyBonus = ret.buyBonus;
    notice(
      `The feature's price is now ${ret.buyBonus} times the bet; check the price and buy again.`,
      'warn',
    );
    return;
  }
  if (ret.count > before && ret.bet === bet) {
    state.pendingBuys = ret.count;
    state.pendingBet = bet;
    notice(`Free spins bought for ${fmt(price)}: this spin pays for them and starts the feature.`, 'good');
    await spin();
    return;
  }
  await refreshCredit();
  notice(
    state.free > 0
      ? 'The feature cannot be bought while free spins are running.'
      : `Purchase refused: the feature costs ${fmt(price)} (${state.buyBonus} × the bet of ${fmt(bet)}), ` +
          `more than your credit of ${fmt(state.credit)} covers. Choose a smaller bet.`,
    'warn',
  );
}

// After a free game: what the server kept of it (getFreeInfo: the awarding spins still
// recorded, the bet) and the round document's total (getInfo).
async function recap(played) {
  const free = await client.getFreeInfo();
  const info = await client.getInfo();
  applyInfo(info, false);
  const doc = parseJson(info.customData) || {};
  const awards = ((jsonOf(free.spinList) || {}).si || []).filter(Boolean);
  const total = doc.totalWin ?? 0;
  const start = state.freeStart;
  ui.recapBody.replaceChildren();
  const rows = [
    ['Started by', start && start.bought ? 'the bought feature' : 'scatters'],
    ['Free spins played', String(played)],
    ['Total win', fmt(total)],
    ['Bet', fmt(free.bet)],
    ['Credit', fmt(state.credit)],
  ];
  const dl = document.createElement('dl');
  for (const [k, v] of rows) {
    const dd = el('dd', v);
    dd.dataset.field = k;
    dl.append(el('dt', k), dd);
  }
  ui.recapBody.append(dl);
  ui.recap.dataset.total = String(total);
  ui.recap.dataset.bet = String(free.bet);
  ui.recap.dataset.played = String(played);
  ui.recap.dataset.awards = String(awards.length);
  if (start) ui.recapBody.append(el('p', 'The spin that started it:'), miniBoard(start.cards));
  // After the last free spin the server drops the award of the game just played; what it
  // still records are awards from spins made during the game (getFreeInfo).
  if (awards.length) {
    ui.recapBody.append(
      el('p', 'Awarding spins the server still records:'),
      ...awards.map((a) => miniBoard(a.cards)),
    );
  }
  ui.recap.hidden = false;
  ui.recapClose.focus();
}

// ---- start-up, heartbeat ------------------------------------------------------------

function showRetry() {
  const button = el('button', 'Try again', 'retry');
  button.addEventListener('click', () => start());
  ui.notice.append(' ', button);
}

async function start() {
  state.busy = true;
  notice('Signing in…');
  try {
    if (await resume()) {
      notice('');
    } else {
      await signIn(false);
    }
  } catch (e) {
    if (!(e instanceof TransportError)) throw e;
    notice(`Signing in failed. ${transportText(e)}`, 'error');
    showRetry();
  } finally {
    state.busy = false;
    render();
  }
  if (state.signedIn) act(loadRecall);
}

// The heartbeat's reply is the same for a known and an unknown player, so it only keeps a
// live session alive; an expired one is found by the next request that can tell. After a
// failed request the beat reads the player's state instead, which also keeps the session.
setInterval(async () => {
  if (!state.signedIn || state.busy) return;
  if (state.stale) {
    act(refreshCredit).then(() => {
      if (!state.stale) notice('');
    });
    return;
  }
  try {
    await client.heart();
  } catch (e) {
    if (!(e instanceof TransportError)) throw e;
    if (!state.busy) unsure(e);
  }
}, HEARTBEAT_MS);

// Back on the page after a while: read the state again, which also finds out whether the
// session expired meanwhile.
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && state.signedIn) act(refreshCredit);
});

ui.spin.addEventListener('click', () => act(spin));
ui.buy.addEventListener('click', () => act(buy));
ui.recallLoad.addEventListener('click', () => act(loadRecall));
ui.bet.addEventListener('change', () => {
  state.bet = Number(ui.bet.value);
  render();
});
ui.recapClose.addEventListener('click', () => {
  ui.recap.hidden = true;
  ui.spin.focus();
});
document.addEventListener('keydown', (e) => {
  if (e.key === ' ' && e.target === document.body && ui.recap.hidden) {
    e.preventDefault();
    act(spin);
  }
});

board.show(INTRO_CARDS);
renderMath();
render();
start();
