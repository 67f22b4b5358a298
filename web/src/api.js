// The game server's protocol: every request is a POST of a protobuf message, every reply a
// protobuf message with status 200. Game requests carry the headers uid, gt and token from
// sign-in. The message types come from the project's own .proto files (korvu-proto.js,
// generated at build time).
import schema from './korvu-proto.js';

const root = globalThis.protobuf.Root.fromJSON(schema);
const type = (name) => root.lookupType(name);
const T = {
  AuthReq: type('auth2.AuthReq'),
  AuthRet: type('auth2.AuthRet'),
  GetInfoReq: type('slot.GetInfoReq'),
  GetInfoRet: type('slot.GetInfoRet'),
  SpinReq: type('slot.SpinReq'),
  SpinRet: type('slot.SpinRet'),
  BuyFreeReq: type('slot.BuyFreeReq'),
  BuyFreeRet: type('slot.BuyFreeRet'),
  GetFreeInfoReq: type('slot.GetFreeInfoReq'),
  GetFreeInfoRet: type('slot.GetFreeInfoRet'),
  HeartReq: type('slot.HeartReq'),
  HeartRet: type('slot.HeartRet'),
  HistoryReq: type('slot.HistoryReq'),
  HistoryRet: type('slot.HistoryRet'),
};

export const GAME_TYPE = 'KORVU';
const REQUEST_TIMEOUT_MS = 10000;

// The request did not get a readable reply: the server could not be reached, did not
// answer in time, answered with an HTTP error, or sent bytes that are not the message.
export class TransportError extends Error {
  constructor(kind, detail) {
    super(`${kind}${detail ? `: ${detail}` : ''}`);
    this.kind = kind; // 'network' | 'timeout' | 'status' | 'decode'
    this.detail = detail;
  }
}

// A fresh Idempotency-Key: 128 random bits in hex. getRandomValues (unlike randomUUID) also
// works on a page served over plain HTTP from another host.
export function newRequestKey() {
  const bytes = globalThis.crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The server did not recognise the player: the session idled out or the server restarted.
// It answers such a request as it answers a failed identification: a spin with err
// "server.dlgq" (or "server.bhf"), the other game requests with their empty message.
export class SessionExpired extends Error {
  constructor() {
    super('session expired');
  }
}

const textDecoder = new TextDecoder();

// The JSON document carried in a bytes field, or null when the field is empty.
export function jsonOf(bytes) {
  if (!bytes || bytes.length === 0) return null;
  try {
    return JSON.parse(textDecoder.decode(bytes));
  } catch (e) {
    throw new TransportError('decode', e.message);
  }
}

export class GameClient {
  // base: the server's address, '' for the page's own origin.
  constructor(base = '') {
    this.base = base;
    this.player = null; // {uid, token}
  }

  async signIn() {
    const ret = await this.post('/auth/auth', T.AuthReq, { gametype: GAME_TYPE }, T.AuthRet, false);
    if (!ret.user || !ret.user.uid || !ret.token) {
      throw new TransportError('decode', 'sign-in answered without a player');
    }
    this.player = { uid: ret.user.uid, token: ret.token };
    return this.player;
  }

  // A successful reply always names the player; the refusal of an unknown player is empty.
  async getInfo() {
    const ret = await this.post('/korvu/slot/getInfo', T.GetInfoReq, {}, T.GetInfoRet);
    if (!ret.uid) throw new SessionExpired();
    return ret;
  }

  // Returns the reply; a refusal other than identification is left to the caller (err).
  // Each call is one request under a key of its own, asked once more under the same key
  // when the first try gets no readable reply: the server answers a repeat with what it
  // answered the first time, so a spin whose reply was lost is neither lost nor paid twice.
  // `ack`: the spin acknowledges the reality check that is due.
  async spin(bet, ack = false) {
    const req = ack ? { bet, ackRealityCheck: true } : { bet };
    const ret = await this.once('/korvu/slot/spin', T.SpinReq, req, T.SpinRet);
    if (ret.err === 'server.dlgq' || ret.err === 'server.bhf') throw new SessionExpired();
    return ret;
  }

  // Every reply to a known player carries buyBonus; whether the purchase was accepted is
  // the caller's to tell from bet and count.
  async buyFree(bet, count, buyBonus) {
    const ret = await this.once('/korvu/slot/buyFree', T.BuyFreeReq, { bet, count, buyBonus }, T.BuyFreeRet);
    if (!ret.buyBonus) throw new SessionExpired();
    return ret;
  }

  // Empty both when no free game was recorded and when the player is unknown.
  async getFreeInfo() {
    return this.post('/korvu/slot/getFreeInfo', T.GetFreeInfoReq, {}, T.GetFreeInfoRet);
  }

  // The player's last games, newest first (count 0: the ten the server keeps).
  async history(count = 0) {
    const ret = await this.post('/korvu/slot/history', T.HistoryReq, { count }, T.HistoryRet);
    if (ret.err === 'server.dlgq') throw new SessionExpired();
    if (ret.err) throw new TransportError('status', ret.err);
    return ret.games;
  }

  // The reply is the same whether or not the player is known, so it tells nothing; it only
  // keeps a live session from idling out.
  async heart() {
    return this.post('/korvu/slot/heart', T.HeartReq, {}, T.HeartRet);
  }

  // A request that changes the player's state: sent with a fresh Idempotency-Key, and sent
  // again once, with the same key and body, after a transport failure.
  async once(path, reqType, fields, retType) {
    const key = newRequestKey();
    try {
      return await this.post(path, reqType, fields, retType, true, key);
    } catch (e) {
      if (!(e instanceof TransportError)) throw e;
      return this.post(path, reqType, fields, retType, true, key);
    }
  }

  async post(path, reqType, fields, retType, identified = true, key = '') {
    const headers = { 'Content-Type': 'application/x-protobuf' };
    if (identified && this.player) {
      headers.uid = this.player.uid;
      headers.gt = GAME_TYPE;
      headers.token = this.player.token;
    }
    if (key) headers['Idempotency-Key'] = key;
    const body = reqType.encode(reqType.create(fields)).finish();
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
    let bytes;
    try {
      const res = await fetch(this.base + path, { method: 'POST', headers, body, signal: abort.signal });
      if (!res.ok) throw new TransportError('status', String(res.status));
      bytes = new Uint8Array(await res.arrayBuffer());
    } catch (e) {
      if (e instanceof TransportError) throw e;
      throw new TransportError(abort.signal.aborted ? 'timeout' : 'network', e.message);
    } finally {
      clearTimeout(timer);
    }
    try {
      // int64 fields as numbers, absent fields at their defaults, bytes as Uint8Array.
      return retType.toObject(retType.decode(bytes), { longs: Number, defaults: true });
    } catch (e) {
      throw new TransportError('decode', e.message);
    }
  }
}
