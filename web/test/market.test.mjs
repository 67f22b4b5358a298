// The page under a market's rules in headless Chromium against the real server: the spin
// button waits out the round pace and says why, the session's time and net position are on
// screen, a reality check asks to continue or stop, buying is gone where it is off, the RTP
// is shown where asked, a win at or below the stake is not celebrated where that is off, and
// no market has autoplay or quick spin. Screenshots go to build/browser-artifacts/.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { KorvuServer, artifacts, decode, launchBrowser, nextReply, openPage, round9, screenshot, waitIdle } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function withMarket(name, serverOptions, body) {
  const server = await new KorvuServer(serverOptions).start();
  const { context, page, errors } = await openPage(browser);
  try {
    await body({ server, page });
  } finally {
    await screenshot(page, name).catch(() => {});
    writeFileSync(join(artifacts, `${name}.server.log`), server.log());
    await context.close();
    await server.stop();
  }
  assert.deepEqual(errors, [], 'the page logged errors');
}

async function open(page, server) {
  const info = nextReply(page, '/korvu/slot/getInfo', 'slot.GetInfoRet');
  await page.goto(`${server.url}/?speed=0.05`);
  const i = await info;
  await waitIdle(page);
  return i.message;
}

async function spin(page) {
  const reply = nextReply(page, '/korvu/slot/spin', 'slot.SpinRet');
  await page.click('#spin');
  const r = await reply;
  await waitIdle(page);
  return r;
}

// Nothing on the page offers autoplay, turbo, quick spin or slam stop.
async function expectNoAutoplay(page) {
  const text = await page.evaluate(() => document.body.innerText + [...document.querySelectorAll('[id],[class]')].map((e) => `${e.id} ${e.className}`).join(' '));
  assert.doesNotMatch(text, /auto\s*-?play|autospin|turbo|quick\s*spin|slam/i);
}

describe('the page under a market', () => {
  test('UK: the spin button waits out the round pace and says why; session time and net position shown', async () => {
    // Long enough that a loaded machine still sees the lock before it lifts.
    const rules = 'MinRoundMs: 5000\nSessionFigures: true\nCelebrateSmallWins: false\n';
    await withMarket('uk-pace-and-figures', { market: 'uk-short', rules }, async ({ server, page }) => {
      const info = await open(page, server);
      assert.equal(info.minRoundMs, 5000);
      assert.ok(await page.isVisible('#figures'), 'figures shown from the start');
      const clicked = Date.now();
      const { message } = await spin(page);
      assert.equal(message.err, '');
      // Locked, with the reason, until the minimum round time has passed.
      if (message.free === 0) {
        assert.ok(await page.isDisabled('#spin'), 'spin waits');
        assert.match(await page.textContent('#pace'), /^Next round in \d\.\d s: rounds here start at least 5\.0 s apart\.$/);
        await screenshot(page, 'uk-pace-lock');
        await page.waitForFunction(() => !document.querySelector('#spin').disabled, null, { timeout: 10000 });
        assert.ok(Date.now() - clicked >= 5000, 'not before the minimum round time');
        assert.ok(await page.isHidden('#pace'));
      }
      // The net position is the reply's, won less staked since sign-in.
      assert.equal(Number(await page.getAttribute('#figures', 'data-net')), round9(message.sessionNet / 1e9));
      assert.equal(round9(message.sessionNet / 1e9), round9(message.balance - 100000));
      assert.match(await page.textContent('#figures'), /^Session 00:0\d:\d\d · Net position -?\$[\d,.]+$/);
      await expectNoAutoplay(page);
    });
  });

  test('a win at or below the stake is not celebrated where the market says so', async () => {
    const rules = 'CelebrateSmallWins: false\n';
    await withMarket('quiet-small-wins', { market: 'quiet', rules }, async ({ server, page }) => {
      await open(page, server);
      let seen = false;
      for (let i = 0; i < 60 && !seen; i++) {
        const { message } = await spin(page);
        const win = Number(await page.getAttribute('#win', 'data-value'));
        const stake = Number(await page.inputValue('#bet'));
        if (win > 0 && win <= stake && message.free === 0) {
          assert.equal(await page.getAttribute('#win', 'data-celebrate'), '0');
          assert.match(await page.textContent('#win'), /^Returned /);
          seen = true;
        } else if (win > stake) {
          assert.equal(await page.getAttribute('#win', 'data-celebrate'), '1');
          assert.match(await page.textContent('#win'), /^Win /);
        }
        if (await page.isVisible('#recap')) await page.click('#recap-close');
      }
      assert.ok(seen, 'a win at or below the stake within 60 spins');
    });
  });

  test('Germany: the RTP shown, no buy button, no bet above the maximum stake', async () => {
    await withMarket('germany-rules', { market: 'germany' }, async ({ server, page }) => {
      const info = await open(page, server);
      assert.equal(info.maxStake, 1);
      assert.ok(await page.isVisible('#rtp'));
      assert.equal(await page.textContent('#rtp'), 'RTP 98%');
      assert.ok(await page.isHidden('#buy'), 'no buy button');
      const offered = await page.$$eval('#bet option', (els) => els.map((e) => Number(e.value)));
      assert.ok(offered.length > 0);
      assert.ok(offered.every((b) => b > 0 && b <= 1), `bets ${offered}`);
      assert.ok(offered.includes(1));
      await expectNoAutoplay(page);
    });
  });

  test('a reality check asks to continue or stop; continuing acknowledges it on the next spin', async () => {
    const rules = 'RealityCheckMs: 1000\nSessionFigures: true\n';
    await withMarket('reality-check', { market: 'reality', rules }, async ({ server, page }) => {
      await open(page, server);
      await page.waitForSelector('#reality:not([hidden])', { timeout: 10000 });
      assert.match(await page.textContent('#reality-body'), /^You have been playing for 00:00:0\d\. Your net position this session is \$0\.00\.$/);
      assert.ok(await page.isDisabled('#spin'), 'no spin while the check waits');
      await screenshot(page, 'reality-check-dialog');
      await page.click('#reality-continue');
      const request = page.waitForRequest((r) => r.url().endsWith('/korvu/slot/spin'));
      const { message } = await spin(page);
      const sent = decode('slot.SpinReq', (await request).postDataBuffer());
      assert.equal(sent.ackRealityCheck, true);
      assert.equal(message.err, '');
      // The next check comes an interval later; stopping ends play on this page.
      await page.waitForSelector('#reality:not([hidden])', { timeout: 10000 });
      await page.click('#reality-stop');
      assert.ok(await page.isDisabled('#spin'));
      assert.match(await page.textContent('#notice'), /You stopped playing/);
      // A client that ignores the page is refused by the server until it acknowledges.
      const player = await page.evaluate(() => JSON.parse(sessionStorage.getItem('korvu.player')));
      const raw = await server.call('/korvu/slot/spin', 'slot.SpinReq', { bet: 1 }, 'slot.SpinRet', player);
      assert.equal(raw.err, 'server.reality');
    });
  });
});
