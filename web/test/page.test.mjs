// The page in headless Chromium against the real server: what the player sees must be what
// the server replied. Each test leaves a screenshot in build/browser-artifacts/ and fails on
// any console error of the page.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  boardOnScreen,
  creditOnScreen,
  dollars,
  jsonOfBytes,
  nextReply,
  round9,
  screenshot,
  waitIdle,
} from './harness.mjs';
import { expectScreenShows, loseFirstReply, open, spinBy, useBrowser, withPage } from './playing.mjs';

useBrowser();

async function closeRecapIfShown(page) {
  if (await page.isVisible('#recap')) await page.click('#recap-close');
}

describe('the KORVU page', () => {
  test('signs in, shows the first board, the bet table and keeps the session alive', async () => {
    await withPage('sign-in', {}, async ({ server, page }) => {
      const heart = page.waitForRequest((r) => r.url().endsWith('/korvu/slot/heart'));
      const { player, info } = await open(page, server, 'speed=0.05&heartbeat=300');
      assert.match(player.uid, /^\d+$/);
      assert.equal(await page.textContent('#player'), `Player ${player.uid}`);
      assert.equal(await creditOnScreen(page), info.balance);
      assert.equal(await page.textContent('#credit'), '$100,000.00');
      const cells = await page.$$eval('#board .cell', (els) => els.map((e) => Number(e.dataset.symbol)));
      assert.equal(cells.length, 15);
      assert.ok(
        cells.every((s) => s >= 1 && s <= 15),
        'every cell shows a symbol',
      );
      // The bets come from the table of the reply's currency, the server's bet chosen.
      const table = JSON.parse(info.betInfo);
      const row = table.Betdx[info.currency];
      const expected = [...new Set(row.size.flatMap((s) => table.Betmul.map((m) => round9(s * m))))].sort(
        (a, b) => a - b,
      );
      const offered = await page.$$eval('#bet option', (els) => els.map((e) => Number(e.value)));
      assert.deepEqual(offered, expected);
      assert.equal(Number(await page.inputValue('#bet')), info.bet);
      assert.equal(
        await page.textContent('#buy'),
        `Buy free spins $${(info.bet * info.buyBonus).toFixed(2)}`,
      );
      // The heartbeat carries the player's identity.
      const h = await heart;
      const headers = h.headers();
      assert.deepEqual([headers.uid, headers.gt, headers.token], [player.uid, 'KORVU', player.token]);
      assert.deepEqual([...(await (await h.response()).body())], [0x12, 0x00]);
    });
  });

  test('a spin shows the board, credit and winning lines of the reply', async () => {
    await withPage('spin-with-lines', {}, async ({ server, page }) => {
      await open(page, server);
      let winning = null;
      let spins = 0;
      for (; spins < 60 && !winning; spins++) {
        await closeRecapIfShown(page);
        const { message: ret } = await spinBy(page);
        assert.equal(ret.err, '');
        const image = await expectScreenShows(page, ret);
        if (image.winCombo.length > 0) winning = image;
      }
      assert.ok(winning, 'no spin of 60 won a line');
      const win = await page.$eval('#win', (e) => Number(e.dataset.value));
      assert.ok(win > 0);
      const summary = await page.$eval('#stats-summary', (e) => e.textContent);
      assert.ok(summary.startsWith(spins === 1 ? '1 spin, ' : `${spins} spins, `), summary);
      assert.notEqual(await page.$eval('#rtp-chart polyline', (e) => e.getAttribute('points')), '');
    });
  });

  test('a bought feature is played through its free game to the recap', async () => {
    await withPage('bought-feature-recap', {}, async ({ server, page }) => {
      const { info, player: p } = await open(page, server, 'speed=0.02');
      const bet = info.bet;
      const buyReply = nextReply(page, '/korvu/slot/buyFree', 'slot.BuyFreeRet');
      const trigger = await spinBy(page, '#buy');
      const bought = (await buyReply).message;
      assert.deepEqual([bought.bet, bought.count, bought.buyBonus], [bet, 1, 100]);
      assert.equal(trigger.message.err, '');
      assert.ok(trigger.message.free > 0, 'the paid purchase starts free spins');
      const triggerWin = jsonOfBytes(trigger.message.spinList).si[0].totalWinGold;
      assert.equal(
        trigger.message.balance,
        round9(info.balance - 100 * bet + triggerWin),
        'the spin paid the price',
      );
      await expectScreenShows(page, trigger.message);
      assert.equal(await page.isDisabled('#buy'), true, 'no purchase during free spins');

      const awarded = trigger.message.free;
      let held = new Map(); // wilds of the previous free spin, as the server reported them
      for (let left = awarded; left > 0; left--) {
        const heldOnScreen = await page.$$eval('#board .cell.held', (els) =>
          els.map((e) => `${e.dataset.x},${e.dataset.y}`).sort(),
        );
        assert.deepEqual(heldOnScreen, [...held.keys()].sort(), 'held wilds before the spin');
        const last = left === 1;
        const freeInfo = last ? nextReply(page, '/korvu/slot/getFreeInfo', 'slot.GetFreeInfoRet') : null;
        const { message: ret } = await spinBy(page);
        assert.equal(ret.free, left - 1);
        const image = await expectScreenShows(page, ret);
        for (const [pos, wild] of held) {
          const [x, y] = pos.split(',').map(Number);
          assert.equal(image.cards[x][y], wild, `the wild at ${pos} stayed`);
        }
        held = new Map();
        image.cards.forEach((reel, x) => reel.forEach((s, y) => s >= 13 && held.set(`${x},${y}`, s)));
        if (last) {
          const recap = (await freeInfo).message;
          await page.waitForSelector('#recap:not([hidden])');
          const shown = await page.$eval('#recap', (e) => ({ ...e.dataset }));
          // The recap's total is the round document's, read by the getInfo after the game.
          const after = await server.call('/korvu/slot/getInfo', 'slot.GetInfoReq', {}, 'slot.GetInfoRet', p);
          const doc = JSON.parse(after.customData);
          assert.deepEqual(
            [Number(shown.played), Number(shown.total), Number(shown.bet)],
            [awarded, doc.totalWin, recap.bet],
          );
          const fields = await page.$$eval('#recap dd', (els) =>
            Object.fromEntries(els.map((e) => [e.dataset.field, e.textContent])),
          );
          assert.deepEqual(fields, {
            'Started by': 'the bought feature',
            'Free spins played': String(awarded),
            'Total win': dollars(doc.totalWin),
            Bet: dollars(recap.bet),
            Credit: dollars(after.balance),
          });
          assert.equal(recap.status, 1);
          assert.equal(await creditOnScreen(page), after.balance);
          assert.equal(await page.isVisible('#free'), false);
          assert.equal(
            await page.$$eval('#board .cell.held', (els) => els.length),
            0,
            'nothing held after the game',
          );
        }
      }
      assert.match(await page.textContent('#stats-summary'), /1 free game \(1 bought\)/);
    });
  });

  test('a spin above the credit is refused, explained, and changes nothing', async () => {
    await withPage('refusal', {}, async ({ server, page }) => {
      const { player: p } = await open(page, server);
      // Another client of the same player plays the credit away at bets the page does not
      // offer, so that the page's highest bet is more than the credit.
      const maxBet = Math.max(
        ...(await page.$$eval('#bet option', (els) => els.map((e) => Number(e.value)))),
      );
      const credit = await drain(server, p, maxBet);
      assert.ok(credit < maxBet, `credit ${credit} still covers ${maxBet}`);

      await page.selectOption('#bet', String(maxBet));
      const boardBefore = await boardOnScreen(page);
      const info = nextReply(page, '/korvu/slot/getInfo', 'slot.GetInfoRet');
      const { message: refused } = await spinBy(page);
      assert.equal(refused.err, 'server.bz');
      assert.equal((await info).message.balance, credit);
      assert.match(
        await page.textContent('#notice'),
        /^Not enough credit: this spin costs \$5\.00 and your credit is/,
      );
      assert.deepEqual(await boardOnScreen(page), boardBefore, 'the board is unchanged');
      assert.equal(await creditOnScreen(page), credit, "the credit on screen is the server's");
      assert.equal(await page.$$eval('#lines-list li', (els) => els.length), 0);

      // A purchase the credit cannot cover is refused as well.
      const buy = nextReply(page, '/korvu/slot/buyFree', 'slot.BuyFreeRet');
      await page.click('#buy');
      const bought = (await buy).message;
      await waitIdle(page);
      assert.equal(bought.count, 0);
      assert.match(
        await page.textContent('#notice'),
        /^Purchase refused: the feature costs \$500\.00 \(100 × the bet of \$5\.00\), more than your credit of/,
      );
      assert.deepEqual(await boardOnScreen(page), boardBefore);
      const now = await server.call('/korvu/slot/getInfo', 'slot.GetInfoReq', {}, 'slot.GetInfoRet', p);
      assert.equal(now.balance, credit, 'the refusals took nothing');
      assert.equal(await creditOnScreen(page), credit);
    });
  });

  test('a failed request is explained, and the credit is read again once the server answers', async () => {
    const cases = [
      {
        name: 'refused connection',
        fail: (route) => route.abort('connectionrefused'),
        says: /^The game server cannot be reached\./,
      },
      {
        name: 'HTTP error',
        fail: (route) => route.fulfill({ status: 502, body: 'bad gateway' }),
        says: /^The game server answered with an error \(HTTP 502\)\./,
      },
      {
        name: 'unreadable reply',
        fail: (route) => route.fulfill({ status: 200, body: Buffer.from([0xff, 0xff, 0xff]) }),
        says: /^The game server sent an answer this page cannot read\./,
      },
    ];
    const expectedErrors = [
      /Failed to load resource: net::ERR_CONNECTION_REFUSED/,
      /Failed to load resource: the server responded with a status of 502/,
    ];
    await withPage('transport-failure', { expectedErrors }, async ({ server, page }) => {
      const { player: p } = await open(page, server, 'speed=0.05&heartbeat=300');
      for (const c of cases) {
        const before = { board: await boardOnScreen(page), credit: await creditOnScreen(page) };
        // Every game request fails, so that the page cannot read the state meanwhile either.
        await page.route('**/korvu/slot/*', c.fail);
        await page.click('#spin');
        await page.waitForFunction(() => document.querySelector('#notice').dataset.kind === 'error');
        await waitIdle(page);
        const said = await page.textContent('#notice');
        assert.match(said, c.says, c.name);
        assert.match(said, /The credit shown is the last one the server confirmed\.$/, c.name);
        assert.deepEqual(await boardOnScreen(page), before.board, `${c.name}: the board is as it was`);
        assert.equal(await creditOnScreen(page), before.credit, c.name);
        assert.equal(
          await page.$eval('#credit', (e) => e.classList.contains('stale')),
          true,
          `${c.name}: marked as unsure`,
        );
        if (c === cases[0]) await screenshot(page, 'transport-failure-shown');
        // Served again: the next beat reads the state, and the error goes away.
        await page.unroute('**/korvu/slot/*');
        await page.waitForFunction(() => !document.querySelector('#credit').classList.contains('stale'));
        await waitIdle(page);
        assert.equal(await page.textContent('#notice'), '', c.name);
        const now = await server.call('/korvu/slot/getInfo', 'slot.GetInfoReq', {}, 'slot.GetInfoRet', p);
        assert.equal(await creditOnScreen(page), now.balance, c.name);
      }
      const { message: ret } = await spinBy(page);
      await expectScreenShows(page, ret);
    });
  });

  test('a spin whose reply was lost is asked once more under its key, and charged once', async () => {
    const expectedErrors = [/Failed to load resource: net::ERR_CONNECTION_RESET/];
    await withPage('lost-reply', { expectedErrors }, async ({ server, page }) => {
      const { player: p, info } = await open(page, server);
      // The first spin reaches the server and is played there, but its reply never reaches
      // the page; the repeat goes through.
      const { keys, served } = await loseFirstReply(page, '/korvu/slot/spin');
      const { message: ret } = await spinBy(page);
      await page.unroute('**/korvu/slot/spin');
      assert.equal(served(), 1);
      assert.equal(keys.length, 2, 'asked once more');
      assert.match(keys[0], /^[0-9a-f]{32}$/);
      assert.equal(keys[1], keys[0], 'under the same key');
      await expectScreenShows(page, ret);
      const now = await server.call('/korvu/slot/getInfo', 'slot.GetInfoReq', {}, 'slot.GetInfoRet', p);
      assert.equal(now.balance, ret.balance, 'the server holds what the page shows');
      const win = jsonOfBytes(ret.spinList).si.at(-1).totalWinGold;
      assert.equal(ret.balance, round9(info.balance - info.bet + win), 'one bet charged');

      // The next click is a request of its own, under a new key.
      const keyed = page.waitForRequest('**/korvu/slot/spin');
      await spinBy(page);
      const next = (await keyed).headers()['idempotency-key'];
      assert.match(next, /^[0-9a-f]{32}$/);
      assert.notEqual(next, keys[0]);
    });
  });

  test('an expired session is renewed by signing in again, and the page says so', async () => {
    await withPage('expired-session', {}, async ({ server, page }) => {
      const { player: first } = await open(page, server);
      const boardBefore = await boardOnScreen(page);
      await server.restart(); // the new process knows no session

      const auth = nextReply(page, '/auth/auth', 'auth2.AuthRet');
      const { message: refused } = await spinBy(page);
      assert.equal(refused.err, 'server.dlgq');
      const second = (await auth).message;
      assert.notEqual(second.token, first.token);
      await waitIdle(page);
      assert.match(
        await page.textContent('#notice'),
        new RegExp(`^Your session had expired, so you were signed in again as player ${second.user.uid}\\.`),
      );
      assert.equal(await page.textContent('#player'), `Player ${second.user.uid}`);
      await screenshot(page, 'expired-session-notice');
      assert.equal(await creditOnScreen(page), 100000);
      assert.deepEqual(await boardOnScreen(page), boardBefore, 'nothing was played');

      // The next spin is played under the new sign-in.
      const { request, message: ret } = await spinBy(page);
      assert.equal(request.headers().token, second.token);
      assert.equal(ret.err, '');
      await expectScreenShows(page, ret);
    });
  });

  test('after a reload the recall view shows the last games, every step as it was played', async () => {
    await withPage('recall', {}, async ({ server, page }) => {
      const { player } = await open(page, server);
      const boards = [];
      for (let i = 0; i < 4; i++) {
        await closeRecapIfShown(page);
        const { message: ret } = await spinBy(page);
        assert.equal(ret.err, '');
        boards.push(JSON.stringify(jsonOfBytes(ret.spinList).si.at(-1).cards));
      }
      await closeRecapIfShown(page);

      // The reload goes on as the same player and reads the recall.
      const info = nextReply(page, '/korvu/slot/getInfo', 'slot.GetInfoRet');
      const recall = nextReply(page, '/korvu/slot/history', 'slot.HistoryRet');
      await page.reload();
      const [{ request }, { message: history }] = await Promise.all([info, recall]);
      assert.equal(request.headers().token, player.token, 'the same player goes on');
      assert.equal(history.err, '');
      await page.waitForSelector('#recall-list .recall-game');
      assert.equal(await page.textContent('#recall-title'), 'Recall — past games');
      const shown = await page.$$eval('#recall-list .recall-game', (games) =>
        games.map((g) => ({
          id: g.dataset.gameId,
          steps: [...g.querySelectorAll('.recall-step')].map((s) => ({ round: s.dataset.roundId, cards: s.dataset.cards })),
        })),
      );
      assert.deepEqual(
        shown.map((g) => g.id),
        history.games.map((g) => g.gameId),
        'every game of the reply, newest first',
      );
      // Oldest first, the steps on screen are the boards the spins showed.
      const steps = [...shown].reverse().flatMap((g) => g.steps);
      assert.deepEqual(
        steps.map((s) => s.cards),
        boards,
      );
      assert.equal(new Set(steps.map((s) => s.round)).size, steps.length, 'round ids never repeat');
      assert.equal(await page.locator('#recall-list .mini-board').count(), boards.length);
    });
  });

  test('on a phone the board and the spin button fit without scrolling', async () => {
    const phone = {
      viewport: { width: 375, height: 667 },
      deviceScaleFactor: 2,
      isMobile: true,
      hasTouch: true,
    };
    await withPage('phone', { context: phone, screenshot: { fullPage: false } }, async ({ server, page }) => {
      await open(page, server);
      const { message: ret } = await spinBy(page, '#spin');
      await expectScreenShows(page, ret);
      for (const selector of ['#board', '#spin', '#bet', '#credit']) {
        const box = await page.locator(selector).boundingBox();
        assert.ok(
          box.x >= 0 && box.y >= 0 && box.x + box.width <= 375 && box.y + box.height <= 667,
          `${selector} at ${JSON.stringify(box)}`,
        );
      }
      const scroll = await page.evaluate(() => ({
        x: window.scrollX,
        y: window.scrollY,
        width: document.documentElement.scrollWidth,
      }));
      assert.deepEqual(scroll, { x: 0, y: 0, width: 375 });
      const boardBox = await page.locator('#board').boundingBox();
      assert.ok(boardBox.width >= 340, `the board uses the width: ${boardBox.width}`);
    });
  });
});

// Spins at bets equal to the credit (halved while one credit pool alone cannot pay it)
// until the credit is below `below`; free games won meanwhile are played out.
async function drain(server, p, below) {
  const call = (path, req, fields, ret) => server.call(path, req, fields, ret, p);
  for (let i = 0; i < 300; i++) {
    const info = await call('/korvu/slot/getInfo', 'slot.GetInfoReq', {}, 'slot.GetInfoRet');
    if (info.freeSpCount > 0) {
      await call('/korvu/slot/spin', 'slot.SpinReq', { bet: info.bet }, 'slot.SpinRet');
      continue;
    }
    if (info.balance < below) return info.balance;
    let bet = info.balance;
    for (let tries = 0; tries < 40; tries++) {
      const ret = await call('/korvu/slot/spin', 'slot.SpinReq', { bet }, 'slot.SpinRet');
      if (ret.err !== 'server.bz') break;
      bet = round9(bet / 2);
    }
  }
  throw new Error('the credit could not be played away');
}
