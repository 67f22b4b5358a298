// Takes the README's picture of the page (web/screenshot.png): a few dozen spins for the
// math view, then a bought free game caught on a free spin that wins a line while wilds are
// held. Run after building the server and the page: node test/screenshot.mjs
import { join } from 'node:path';
import { KorvuServer, jsonOfBytes, launchBrowser, nextReply, openPage, repo, waitIdle } from './harness.mjs';

const server = await new KorvuServer().start();
const browser = await launchBrowser();
try {
  const { page, errors } = await openPage(browser, { viewport: { width: 1200, height: 640 } });
  await page.goto(`${server.url}/?speed=0`);
  await waitIdle(page);
  const spin = async (selector = '#spin') => {
    const reply = nextReply(page, '/korvu/slot/spin', 'slot.SpinRet');
    await page.click(selector);
    const { message } = await reply;
    await waitIdle(page);
    return message;
  };
  for (let i = 0; i < 40; i++) {
    if (await page.isVisible('#recap')) await page.click('#recap-close');
    await spin();
  }
  let caught = false;
  for (let game = 0; game < 5 && !caught; game++) {
    if (await page.isVisible('#recap')) await page.click('#recap-close');
    let ret = await spin('#buy');
    while (ret.free > 1 && !caught) {
      ret = await spin();
      const image = jsonOfBytes(ret.spinList).si.at(-1);
      const held = await page.$$eval('#board .cell.held', (els) => els.length);
      caught = image.winCombo.length > 0 && held > 0;
    }
    while (!caught && ret.free > 0) ret = await spin();
  }
  await page.mouse.move(0, 0);
  await page.waitForTimeout(400); // the highlights fade in
  await page.screenshot({ path: join(repo, 'web', 'screenshot.png') });
  if (errors.length) throw new Error(errors.join('\n'));
  console.log(
    caught
      ? 'screenshot.png: a free spin with held wilds and a line win'
      : 'screenshot.png: no such spin came up',
  );
} finally {
  await browser.close();
  await server.stop();
}
