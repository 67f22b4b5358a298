// The page in headless Chromium when the server could not play a request, or its reply was
// lost: what the page says, what it reads again, and what the player pays. Each test leaves a
// screenshot in build/browser-artifacts/ and fails on any console error of the page.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  boardOnScreen,
  creditOnScreen,
  decode,
  encode,
  jsonOfBytes,
  nextReply,
  round9,
  screenshot,
  waitIdle,
} from './harness.mjs';
import { expectScreenShows, loseFirstReply, open, spinBy, useBrowser, withPage } from './playing.mjs';

useBrowser();

const getInfo = (server, p) => server.call('/korvu/slot/getInfo', 'slot.GetInfoReq', {}, 'slot.GetInfoRet', p);

// The price of the bought feature in bets.
const BUY_BONUS = 100;

// What the server holds of a player's bought features: a purchase of count 0 is refused and
// changes nothing, and its reply shows the pending count that was loaded.
const pendingPurchases = async (server, p, bet) =>
  (await server.call('/korvu/slot/buyFree', 'slot.BuyFreeReq', { bet, count: 0, buyBonus: BUY_BONUS }, 'slot.BuyFreeRet', p))
    .count;

const freeOnScreen = (page) => page.$eval('#free', (e) => (e.hidden ? 0 : Number(e.dataset.left)));

const unsure =
  /^The game could not confirm whether this spin was played\. The credit shown is what the server holds now; if it was played, its result is in the credit\.$/;

// Clicks `selector`; the spin it causes is answered `err`, after it reached the server and was
// played there when `reaches`. Returns the keys it was sent under, the server's own reply
// (when it reached it) and the game info the page read once it was refused.
async function spinAnswered(page, selector, err, reaches) {
  const keys = [];
  let played = null;
  await page.route('**/korvu/slot/spin', async (route) => {
    keys.push(route.request().headers()['idempotency-key']);
    if (reaches) played = decode('slot.SpinRet', await (await route.fetch()).body());
    await route.fulfill({
      status: 200,
      contentType: 'application/x-protobuf',
      body: Buffer.from(encode('slot.SpinRet', { err })),
    });
  });
  const readAgain = nextReply(page, '/korvu/slot/getInfo', 'slot.GetInfoRet');
  await page.click(selector);
  const { message: read } = await readAgain;
  await page.waitForFunction(() => document.querySelector('#notice').dataset.kind === 'warn');
  await waitIdle(page);
  await page.unroute('**/korvu/slot/spin');
  return { keys, played, read };
}

// The next click plays as usual, under a key of its own, from the credit `held`; a free game
// it wins is played out, so that what follows starts from a paid spin.
async function playsOnFrom(page, held, bet, oldKey, name) {
  const keyed = page.waitForRequest('**/korvu/slot/spin');
  const { message: ret } = await spinBy(page);
  assert.notEqual((await keyed).headers()['idempotency-key'], oldKey, name);
  assert.equal(ret.err, '', name);
  const win = jsonOfBytes(ret.spinList).si.at(-1).totalWinGold;
  assert.equal(ret.balance, round9(held - bet + win), `${name}: one bet charged`);
  await expectScreenShows(page, ret);
  for (let last = ret; last.free > 0; ) last = (await spinBy(page)).message;
  if (await page.isVisible('#recap')) await page.click('#recap-close');
}

describe('the KORVU page when the store could not settle a request', () => {
  test('a spin refused as busy or unknown is explained, and the credit shown is the one the server holds', async () => {
    // The store's refusals as the server words them. `reaches`: the spin gets to the server
    // and is played there, and only its reply says the outcome is unknown (a save that
    // landed although the store did not say so in time).
    const cases = [
      {
        name: 'busy',
        err: 'server.busy',
        reaches: false,
        says: /^The game could not play this spin just now\. Nothing was charged; please try again\.$/,
      },
      { name: 'unknown, not played', err: 'server.unknown', reaches: false, says: unsure },
      { name: 'unknown, played', err: 'server.unknown', reaches: true, says: unsure },
    ];
    await withPage('store-refusals', {}, async ({ server, page }) => {
      const { player: p, info } = await open(page, server, 'speed=0.05&heartbeat=300');
      for (const c of cases) {
        const before = { board: await boardOnScreen(page), credit: await creditOnScreen(page) };
        const { keys, played, read } = await spinAnswered(page, '#spin', c.err, c.reaches);
        assert.equal(keys.length, 1, `${c.name}: sent once, never repeated by itself`);
        assert.match(await page.textContent('#notice'), c.says, c.name);
        if (c === cases[0]) await screenshot(page, 'store-refusals-busy');
        if (c.reaches) {
          assert.equal(played.err, '', `${c.name}: the server played it`);
          const won = jsonOfBytes(played.spinList).si.at(-1).totalWinGold;
          assert.equal(played.balance, round9(before.credit - info.bet + won), `${c.name}: charged`);
        }
        const held = c.reaches ? played.balance : before.credit;
        const now = await getInfo(server, p);
        assert.equal(now.balance, held, `${c.name}: the server charged ${c.reaches ? 'the one spin' : 'nothing'}`);
        assert.equal(read.balance, held, `${c.name}: the page read the credit again`);
        assert.equal(await creditOnScreen(page), held, `${c.name}: the credit on screen is the server's`);
        assert.equal(
          await page.$eval('#credit', (e) => e.classList.contains('stale')),
          false,
          `${c.name}: the credit read again is sure`,
        );
        assert.deepEqual(await boardOnScreen(page), before.board, `${c.name}: no board the page was not sent`);
        assert.equal(await page.$$eval('#lines-list li', (els) => els.length), 0, c.name);

        // A free game the unconfirmed spin started is shown (the next test plays one on).
        if (c.reaches) assert.equal(await freeOnScreen(page), played.free, `${c.name}: free spins`);
        if (c.reaches && played.free > 0) continue;
        await playsOnFrom(page, held, info.bet, keys[0], c.name);
      }
    });
  });

  test('a purchase whose reply was lost is asked once more under its key, and bought once', async () => {
    const expectedErrors = [/Failed to load resource: net::ERR_CONNECTION_RESET/];
    await withPage('lost-purchase-reply', { expectedErrors }, async ({ server, page }) => {
      const { player: p, info } = await open(page, server, 'speed=0.02&heartbeat=300');
      const bet = info.bet;
      // The first purchase reaches the server and is kept there, but its reply never reaches
      // the page; the repeat goes through.
      const { keys, served } = await loseFirstReply(page, '/korvu/slot/buyFree');
      // What the server holds when the page goes on to the spin that pays for the feature.
      let pendingAtSpin = null;
      let spinKey = '';
      await page.route('**/korvu/slot/spin', async (route) => {
        spinKey ||= route.request().headers()['idempotency-key'];
        pendingAtSpin ??= await pendingPurchases(server, p, bet);
        await route.continue();
      });
      const bought = nextReply(page, '/korvu/slot/buyFree', 'slot.BuyFreeRet');
      const { message: trigger } = await spinBy(page, '#buy');
      const { message: repeat } = await bought;
      await page.unroute('**/korvu/slot/buyFree');
      await page.unroute('**/korvu/slot/spin');

      assert.equal(served(), 1);
      assert.equal(keys.length, 2, 'asked once more');
      assert.match(keys[0], /^[0-9a-f]{32}$/);
      assert.equal(keys[1], keys[0], 'under the same key');
      assert.notEqual(spinKey, keys[0], 'the spin that pays is a request of its own');
      assert.deepEqual([repeat.bet, repeat.count, repeat.buyBonus], [bet, 1, BUY_BONUS], 'the kept reply');
      assert.equal(pendingAtSpin, 1, 'one feature bought');

      assert.equal(trigger.err, '');
      assert.ok(trigger.free > 0, 'the paid purchase starts free spins');
      const win = jsonOfBytes(trigger.spinList).si[0].totalWinGold;
      assert.equal(trigger.balance, round9(info.balance - BUY_BONUS * bet + win), 'the price paid once');
      await expectScreenShows(page, trigger);
      const now = await getInfo(server, p);
      assert.equal(now.balance, trigger.balance, 'the server holds what the page shows');
      assert.equal(now.freeSpCount, trigger.free);
      assert.equal(await pendingPurchases(server, p, bet), 0, 'no purchase left pending');
    });
  });

  test('a bought feature whose paying spin was unconfirmed goes on as the free game the server holds', async () => {
    await withPage('unconfirmed-purchase-spin', {}, async ({ server, page }) => {
      const { player: p, info } = await open(page, server, 'speed=0.02&heartbeat=300');
      // The spin that pays for the feature is played by the server; the page is told that
      // its outcome is unknown.
      const { played } = await spinAnswered(page, '#buy', 'server.unknown', true);
      assert.match(await page.textContent('#notice'), unsure);
      assert.equal(played.err, '');
      assert.ok(played.free > 0, 'the paid purchase started free spins');
      const won = jsonOfBytes(played.spinList).si[0].totalWinGold;
      assert.equal(played.balance, round9(info.balance - BUY_BONUS * info.bet + won), 'the price paid once');
      assert.equal(await creditOnScreen(page), played.balance);
      assert.equal(await freeOnScreen(page), played.free, 'the free spins the server holds');
      assert.equal(await page.isDisabled('#buy'), true, 'no purchase during free spins');
      assert.equal(await pendingPurchases(server, p, info.bet), 0, 'nothing left pending');

      // The next click is the free game's next spin, which costs nothing more.
      const { message: ret } = await spinBy(page);
      assert.equal(ret.err, '');
      assert.ok(ret.free >= played.free - 1, `free spins left: ${ret.free}`);
      await expectScreenShows(page, ret);
      assert.equal((await getInfo(server, p)).balance, ret.balance);
      assert.ok(ret.balance >= played.balance, 'a free spin charges nothing');
    });
  });
});
