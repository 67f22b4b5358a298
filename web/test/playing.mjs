// What the page tests share: a fresh server and page per test, signing in by opening the
// page, playing a spin by a click, and checking that the screen shows a spin's reply.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before } from 'node:test';
import {
  KorvuServer,
  artifacts,
  boardOnScreen,
  creditOnScreen,
  dollars,
  jsonOfBytes,
  launchBrowser,
  nextReply,
  openPage,
  round9,
  screenshot,
  waitIdle,
} from './harness.mjs';

let browser;

// One Chromium for the tests of the calling file.
export function useBrowser() {
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
}

// Runs `body` with a fresh server and page; always saves the screenshot and checks the
// console, also when the body failed.
// options.expectedErrors: console errors the test causes on purpose (Chromium reports a
// failed request as one).
export async function withPage(name, options, body) {
  const server = await new KorvuServer().start();
  const { context, page, errors } = await openPage(browser, options.context);
  try {
    await body({ server, page });
  } finally {
    await screenshot(page, name, options.screenshot).catch(() => {});
    writeFileSync(join(artifacts, `${name}.server.log`), server.log());
    await context.close();
    await server.stop();
  }
  const expected = options.expectedErrors || [];
  assert.deepEqual(
    errors.filter((e) => !expected.some((re) => re.test(e))),
    [],
    'the page logged errors',
  );
}

// Signs in by opening the page; returns the sign-in and game-info replies it received.
export async function open(page, server, query = 'speed=0.05') {
  const auth = nextReply(page, '/auth/auth', 'auth2.AuthRet');
  const info = nextReply(page, '/korvu/slot/getInfo', 'slot.GetInfoRet');
  await page.goto(`${server.url}/?${query}`);
  const [a, i] = await Promise.all([auth, info]);
  await waitIdle(page);
  return { player: { uid: a.message.user.uid, token: a.message.token }, info: i.message };
}

// Clicks `selector` and returns the decoded spin reply it caused, once the reels stopped.
export async function spinBy(page, selector = '#spin') {
  const reply = nextReply(page, '/korvu/slot/spin', 'slot.SpinRet');
  await page.click(selector);
  const r = await reply;
  await waitIdle(page);
  return r;
}

// Everything the page shows of a played spin equals the reply.
export async function expectScreenShows(page, ret) {
  const image = jsonOfBytes(ret.spinList).si.at(-1);
  assert.deepEqual(await boardOnScreen(page), image.cards, 'board');
  assert.equal(await creditOnScreen(page), ret.balance, 'credit');
  assert.equal(await page.textContent('#credit'), dollars(ret.balance));
  const lines = await page.$$eval('#lines-list li', (els) =>
    els.map((e) => [Number(e.dataset.line), Number(e.dataset.amount)]),
  );
  assert.deepEqual(
    lines,
    image.winCombo.map((c) => [c.line, round9(c.winGold * c.mul)]),
    'winning lines listed',
  );
  const drawn = await page.$$eval('#board svg g', (els) =>
    els.map((e) => [Number(e.dataset.line), e.querySelector('.amount').textContent]),
  );
  assert.deepEqual(
    drawn,
    image.winCombo.map((c) => [c.line, dollars(round9(c.winGold * c.mul))]),
    'winning lines drawn',
  );
  const winCells = await page.$$eval('#board .cell.win', (els) =>
    els.map((e) => `${e.dataset.x},${e.dataset.y}`).sort(),
  );
  assert.deepEqual(winCells, image.winCards.map(([x, y]) => `${x},${y}`).sort(), 'winning cells');
  const freeLeft = await page.$eval('#free', (e) => (e.hidden ? 0 : Number(e.dataset.left)));
  assert.equal(freeLeft, ret.free, 'free spins left');
  return image;
}

// Loses the reply of the first request to `path` on its way back: the request reaches the
// server and is served there, the page sees the connection reset; later ones go through.
// `keys` collects the Idempotency-Key of each request, `served()` counts the lost ones.
export async function loseFirstReply(page, path) {
  const keys = [];
  let served = 0;
  await page.route(`**${path}`, async (route) => {
    keys.push(route.request().headers()['idempotency-key']);
    if (keys.length === 1) {
      await route.fetch();
      served += 1;
      await route.abort('connectionreset');
    } else {
      await route.continue();
    }
  });
  return { keys, served: () => served };
}
