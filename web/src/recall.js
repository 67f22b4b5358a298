// The recall view: the player's past games as the server keeps them (the last ten, every step
// of each), shown for review only. Nothing here can be played.
import { miniBoard } from './board.js';

const KINDS = ['Paid spin', 'Bought feature'];
const STEP_TYPES = ['Paid spin', 'Free spin', 'Bought trigger', 'Free spin (bought)'];

function el(tag, text, className = '') {
  const e = document.createElement(tag);
  e.textContent = text;
  if (className) e.className = className;
  return e;
}

const timeOf = (ms) => new Date(ms).toLocaleString();

function boardOf(cards) {
  try {
    const parsed = JSON.parse(cards);
    return Array.isArray(parsed) && parsed.length ? miniBoard(parsed) : el('span', '—');
  } catch {
    return el('span', '—');
  }
}

function stepItem(step, fmt) {
  const li = el('li', '', 'recall-step');
  li.dataset.roundId = step.roundId;
  li.dataset.spinType = String(step.spinType);
  li.dataset.win = String(step.win);
  li.dataset.cards = step.cards;
  const text = `${STEP_TYPES[step.spinType] || 'Spin'} · ${timeOf(step.timeMs)} · win ${fmt(step.win)}` +
    (step.freeLeft > 0 ? ` · ${step.freeLeft} free left` : '');
  li.append(boardOf(step.cards), el('span', text));
  return li;
}

function gameItem(game, fmt) {
  const li = el('li', '', 'recall-game');
  li.dataset.gameId = game.gameId;
  li.dataset.win = String(game.win);
  li.dataset.creditAfter = String(game.creditAfter);
  const flags = [game.complete ? '' : 'free game running', game.cut ? 'earliest steps not kept' : '']
    .filter(Boolean)
    .join(' · ');
  const head = el(
    'p',
    `${KINDS[game.kind] || 'Game'} · ${timeOf(game.startedMs)} · bet ${fmt(game.bet)} · cost ${fmt(game.cost)} · ` +
      `win ${fmt(game.win)} · credit ${fmt(game.creditBefore)} → ${fmt(game.creditAfter)}` +
      (flags ? ` · ${flags}` : ''),
    'recall-head',
  );
  const steps = el('ol', '', 'recall-steps');
  steps.append(...game.steps.map((s) => stepItem(s, fmt)));
  li.append(head, steps);
  return li;
}

// Shows `games` (newest first) in `list`; `fmt` writes an amount.
export function renderRecall(list, games, fmt) {
  list.replaceChildren(...games.map((g) => gameItem(g, fmt)));
  if (!games.length) list.append(el('li', 'No games played yet.', 'recall-empty'));
}
