// Money and bet-table helpers. Amounts are the server's 64-bit floats, stored to nine
// decimals; the page shows them as they are, never recomputed.

export const round9 = (v) => Math.round(v * 1e9) / 1e9;

// "$1,234.50": at least two decimals, at most the nine the server keeps.
export function money(value, symbol = '$') {
  const text = Math.abs(value).toLocaleString('en-US', {
    minimumFractionDigits: 2,
    maximumFractionDigits: 9,
  });
  return `${value < 0 ? '-' : ''}${symbol}${text}`;
}

// The bets a player can choose, from the bet table that getInfo sends as text: every bet
// size of the reply's currency times every multiplier, without repeats, in rising order.
// The server's current bet is always among them. Returns the currency's display symbol too.
export function betChoices(betInfoText, currency, currentBet) {
  let table = null;
  try {
    table = JSON.parse(betInfoText);
  } catch {
    table = null;
  }
  const row = table && table.Betdx && table.Betdx[currency];
  const sizes = row && Array.isArray(row.size) ? row.size : [];
  const muls = table && Array.isArray(table.Betmul) && table.Betmul.length ? table.Betmul : [1];
  const bets = new Set();
  for (const size of sizes) {
    for (const mul of muls) {
      const bet = round9(Number(size) * Number(mul));
      if (bet > 0) bets.add(bet);
    }
  }
  if (currentBet > 0) bets.add(round9(currentBet));
  const symbol = row && row.symbol ? row.symbol : `${currency} `;
  return { bets: [...bets].sort((a, b) => a - b), symbol };
}
