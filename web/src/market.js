// The rules of the player's market as game info tells them: the round pace (the spin button
// waits, and says why), the session's time and net position, the reality check dialog, no
// buying where it is off, the RTP where it is to be shown, and no celebration of a win that
// does not exceed the stake where that is off. The server enforces what money depends on;
// the page follows so that the player is never refused by surprise. No market has autoplay,
// turbo or quick spin: the page has none of them.

const two = (n) => String(n).padStart(2, '0');
// Elapsed time as hours, minutes and seconds.
export function clock(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
}

export class Market {
  constructor(ui, fmt, onChange) {
    this.ui = ui; // {pace, figures, rtp, reality, realityBody, realityContinue, realityStop}
    this.fmt = fmt;
    this.onChange = onChange; // re-renders the page when a wait runs out
    this.rules = {};
    this.lastRoundAt = 0; // when this page started the player's latest paid round
    this.sessionAt = null; // {ms, net, at}: the session's figures as last reported, and when
    this.realityDueAt = 0; // 0: none scheduled
    this.ack = false; // the next paid spin acknowledges the reality check
    this.stopped = false;
    this.timer = null;
    ui.realityContinue.addEventListener('click', () => this.continuePlay());
    ui.realityStop.addEventListener('click', () => this.stopPlay());
    setInterval(() => this.tick(), 250);
  }

  // Game info: the rules, the figures, and when the next reality check is due.
  apply(info) {
    this.rules = {
      minRoundMs: Number(info.minRoundMs || 0),
      noFeatureBuy: Boolean(info.noFeatureBuy),
      realityCheckMs: Number(info.realityCheckMs || 0),
      showRtp: Boolean(info.showRtp),
      rtp: Number(info.rtp || 0),
      quietSmallWins: Boolean(info.quietSmallWins),
      sessionFigures: Boolean(info.sessionFigures),
    };
    if (this.rules.sessionFigures) this.figures(info.sessionMs, info.sessionNet);
    if (this.rules.realityCheckMs > 0) this.realityDueAt = Date.now() + Number(info.realityDueMs || 0);
    document.body.dataset.market = info.market || 'none';
    this.render();
  }

  figures(ms, net) {
    this.sessionAt = { ms: Number(ms || 0), net: Number(net || 0) / 1e9, at: Date.now() };
  }

  // A paid round is about to be sent: its start opens the next wait; it carries the
  // acknowledgement when one is owed.
  roundStarting() {
    this.lastRoundAt = Date.now();
    const ack = this.ack;
    this.ack = false;
    if (ack) this.realityDueAt = Date.now() + this.rules.realityCheckMs;
    return ack;
  }

  // Milliseconds until a paid round may start (0: now).
  paceLeft() {
    if (!this.rules.minRoundMs || !this.lastRoundAt) return 0;
    return Math.max(0, this.lastRoundAt + this.rules.minRoundMs - Date.now());
  }

  // Whether a paid round must wait: for the pace, a reality check, or a stop.
  blocked(freeSpin) {
    if (this.stopped) return true;
    if (freeSpin) return false;
    return this.paceLeft() > 0 || !this.ui.reality.hidden;
  }

  buyAllowed() {
    return !this.rules.noFeatureBuy;
  }

  // Whether a win is celebrated: never one at or below the stake where the market says so.
  celebrate(win, stake) {
    return win > 0 && !(this.rules.quietSmallWins && win <= stake);
  }

  // The server refused a round: for the pace (wait on), or for a reality check (ask).
  refused(err, ret) {
    if (err === 'server.pace') {
      this.lastRoundAt = this.lastRoundAt || Date.now();
      return 'Too soon: the next round can start once the minimum round time has passed. Nothing was charged.';
    }
    if (err === 'server.reality') {
      this.figures(ret.sessionMs, ret.sessionNet);
      this.showRealityCheck();
      return 'Reality check: choose whether to go on playing. Nothing was charged.';
    }
    return null;
  }

  showRealityCheck() {
    const f = this.current();
    this.ui.realityBody.textContent =
      `You have been playing for ${clock(f.ms)}. ` + `Your net position this session is ${this.fmt(f.net)}.`;
    this.ui.reality.hidden = false;
    this.ui.realityContinue.focus();
    this.onChange();
  }

  continuePlay() {
    this.ui.reality.hidden = true;
    this.ack = true;
    this.realityDueAt = 0;
    this.onChange();
  }

  stopPlay() {
    this.ui.reality.hidden = true;
    this.stopped = true;
    this.onChange('You stopped playing. Close the page when you are done; your credit stays as shown.');
  }

  current() {
    if (!this.sessionAt) return { ms: 0, net: 0 };
    return { ms: this.sessionAt.ms + (Date.now() - this.sessionAt.at), net: this.sessionAt.net };
  }

  tick() {
    if (this.rules.realityCheckMs > 0 && this.realityDueAt && Date.now() >= this.realityDueAt && !this.ack) {
      this.realityDueAt = 0;
      if (!this.stopped && this.ui.reality.hidden) this.showRealityCheck();
    }
    this.render();
    if (this.wasWaiting && this.paceLeft() === 0) this.onChange();
    this.wasWaiting = this.paceLeft() > 0;
  }

  render() {
    const { ui, rules } = this;
    const left = this.paceLeft();
    ui.pace.hidden = left === 0;
    ui.pace.textContent = left
      ? `Next round in ${(left / 1000).toFixed(1)} s: rounds here start at least ${(rules.minRoundMs / 1000).toFixed(1)} s apart.`
      : '';
    ui.figures.hidden = !rules.sessionFigures;
    if (rules.sessionFigures) {
      const f = this.current();
      ui.figures.textContent = `Session ${clock(f.ms)} · Net position ${this.fmt(f.net)}`;
      ui.figures.dataset.net = String(f.net);
    }
    ui.rtp.hidden = !rules.showRtp;
    ui.rtp.textContent = rules.showRtp ? `RTP ${rules.rtp}%` : '';
  }
}
