#pragma once
// The Lua scripts of the Redis session store. Each runs atomically in Redis, so that a load,
// a compare-and-set save, its fence and a sign-in each see and leave one consistent session.
//
// Every script starts with a shebang (Redis 7): Redis then decides before a script runs
// whether it may write (out of memory, a read-only replica, a replica whose primary is down),
// and refuses the whole call with an error reply; an error reply of that kind therefore
// proves that nothing ran. Scripts that only read, or only shrink what is stored (expiries,
// deletions), carry `allow-oom`, so that players can still be read when memory is full.

namespace korvu::player::redis_scripts {

// The records kept in a player's audit stream (KEYS[2]) that are older than ARGV[4]
// milliseconds, at most ARGV[5] of them, oldest first, as a flat list of entry id and record;
// false when there are none. Younger ones are left to the instance that wrote them, which
// drops each once its journal has written it.
#define KORVU_KEPT_LUA \
  "local function kept(stream, grace, count)\n" \
  "  local t = redis.call('TIME')\n" \
  "  local upto = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) - tonumber(grace)\n" \
  "  local e = redis.call('XRANGE', stream, '-', string.format('%d', upto), 'COUNT', count)\n" \
  "  if #e == 0 then return false end\n" \
  "  local out = {}\n" \
  "  for _, x in ipairs(e) do\n" \
  "    out[#out + 1] = x[1]\n" \
  "    out[#out + 1] = x[2][2]\n" \
  "  end\n" \
  "  return out\n" \
  "end\n"

// KEYS[1] session key, KEYS[2] (optional) the player's audit stream; ARGV token, expiry,
// receipt key ('' for none), and with KEYS[2] the grace and count of KORVU_KEPT_LUA. The
// session's version, and the receipt kept under the key when there is one, when the token is
// its own (the expiry then restarts); nil otherwise. Records left in the stream come third
// (the second is then the receipt or nil). The record is not read here: the caller reads it
// with a plain HGET sent right behind, so that its bytes never become a Lua string.
inline constexpr const char* kLoadScript = "#!lua flags=allow-oom\n" KORVU_KEPT_LUA R"lua(
local v = redis.call('HMGET', KEYS[1], 'tok', 'ver')
if not v[1] or v[1] ~= ARGV[1] then return false end
redis.call('EXPIRE', KEYS[1], ARGV[2])
local r = false
if ARGV[3] ~= '' then r = redis.call('HGET', KEYS[1], 'r:' .. ARGV[3]) end
if KEYS[2] then
  local k = kept(KEYS[2], ARGV[4], ARGV[5])
  if k then return {v[2], r, k} end
end
if r then return {v[2], r} end
return {v[2]}
)lua";

// KEYS[1] session key; ARGV token. 1 when the session holds that token, else 0; reads only
// the token, so that checking a request nobody vouched for costs the store next to nothing.
inline constexpr const char* kTokenScript = R"lua(#!lua flags=no-writes,allow-oom
local t = redis.call('HGET', KEYS[1], 'tok')
if t and t == ARGV[1] then return 1 end
return 0
)lua";

// KEYS[1] a player's audit stream; ARGV grace and count of KORVU_KEPT_LUA. The records
// left in it, for the sweep.
inline constexpr const char* kKeptScript = "#!lua flags=allow-oom\n" KORVU_KEPT_LUA R"lua(
return kept(KEYS[1], ARGV[1], ARGV[2])
)lua";
#undef KORVU_KEPT_LUA

// KEYS[1] a player's audit stream; ARGV entry ids. Drops the entries the journal has
// written, and the stream when it is left empty, so that streams last only while a record
// waits. The entries dropped.
inline constexpr const char* kForgetScript = R"lua(#!lua flags=allow-oom
local n = redis.call('XDEL', KEYS[1], unpack(ARGV))
if redis.call('XLEN', KEYS[1]) == 0 then redis.call('DEL', KEYS[1]) end
return n
)lua";

// KEYS[1] session key, KEYS[2] (optional) the player's audit stream; ARGV 1 the version
// loaded, 2 the version to write, 3 this write's id, 4 the new record, 5 expiry, 6 the history
// entry to drop ('' for none), 7 the receipt key ('' for none), 8 the receipt, 9 (with
// KEYS[2]) the step's audit record, appended to the stream in the same step as the session
// so that the record is kept exactly when the balance is; the reply is then {1, entry id}. 1 when the version was still the one loaded: the record, the
// new version with this write's id under "w:<version>" and the receipt are stored together,
// the receipts beyond the latest 16 dropped. 0 otherwise, changing nothing. Versions are
// compared and written as the decimal texts they are, never as Lua numbers.
inline constexpr const char* kSaveScript = R"lua(#!lua
if redis.call('HGET', KEYS[1], 'ver') ~= ARGV[1] then return 0 end
local kept = false
if KEYS[2] then kept = redis.call('XADD', KEYS[2], '*', 'r', ARGV[9]) end
redis.call('HSET', KEYS[1], 'ver', ARGV[2], 'rec', ARGV[4], 'w:' .. ARGV[2], ARGV[3])
if ARGV[6] ~= '' then redis.call('HDEL', KEYS[1], 'w:' .. ARGV[6]) end
if ARGV[7] ~= '' and redis.call('HSET', KEYS[1], 'r:' .. ARGV[7], ARGV[8]) == 1 then
  local q = redis.call('HGET', KEYS[1], 'rq')
  if q then q = q .. '\n' .. ARGV[7] else q = ARGV[7] end
  local n = 1
  for _ in string.gmatch(q, '\n') do n = n + 1 end
  if n > 16 then
    local cut = string.find(q, '\n', 1, true)
    redis.call('HDEL', KEYS[1], 'r:' .. string.sub(q, 1, cut - 1))
    q = string.sub(q, cut + 1)
  end
  redis.call('HSET', KEYS[1], 'rq', q)
end
redis.call('EXPIRE', KEYS[1], ARGV[5])
if kept then return {1, kept} end
return 1
)lua";

// KEYS[1] session key; ARGV as the save's 1, 2, 3 and 6. Settles a save whose reply never
// came: 1 when that save landed (its id is recorded under its version); 0 when it has not,
// after moving the version on, so that the save, should it still arrive, finds another
// version and changes nothing; 2 when another write took that version (the save can never
// land); 3 when the session is gone or the history no longer tells.
inline constexpr const char* kFenceScript = R"lua(#!lua
local ver = redis.call('HGET', KEYS[1], 'ver')
if not ver then return 3 end
if ver == ARGV[1] then
  redis.call('HSET', KEYS[1], 'ver', ARGV[2], 'w:' .. ARGV[2], 'fence')
  if ARGV[4] ~= '' then redis.call('HDEL', KEYS[1], 'w:' .. ARGV[4]) end
  return 0
end
local w = redis.call('HGET', KEYS[1], 'w:' .. ARGV[2])
if w == ARGV[3] then return 1 end
if w then return 2 end
return 3
)lua";

// Shared by the scripts that count live sessions: looks at up to `limit` members of the
// live set whose score has passed; a key that still exists is scored again at its expiry,
// any other is removed.
#define KORVU_LIVE_PRUNE_LUA \
  "local function now_ms()\n" \
  "  local t = redis.call('TIME')\n" \
  "  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n" \
  "end\n" \
  "local function prune(set, now, limit)\n" \
  "  local due = redis.call('ZRANGEBYSCORE', set, '-inf', string.format('(%d', now), 'LIMIT', 0, limit)\n" \
  "  for _, key in ipairs(due) do\n" \
  "    local left = redis.call('PTTL', key)\n" \
  "    if left > 0 then\n" \
  "      redis.call('ZADD', set, string.format('%d', now + left), key)\n" \
  "    else\n" \
  "      redis.call('ZREM', set, key)\n" \
  "    end\n" \
  "  end\n" \
  "end\n"

// KEYS[1] session key; ARGV token, record, expiry (s), cap, the live set's key. Stores the
// new session only where none lives: 0, changing nothing, when the key exists (the uid
// counter was lost or reset, and this uid is a live player's). The first version is Redis's
// clock in microseconds' worth of milliseconds (ms x 1000): a session that lived at this key
// before (and expired) had versions far below it unless it saved 1000 times per millisecond
// of its life, so a save that an instance loaded from it and sends late never matches.
// Returns the live count after it, or minus the live count when the set already holds `cap`
// sessions (nothing changed).
inline constexpr const char* kCreateScript = "#!lua\n" KORVU_LIVE_PRUNE_LUA R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
local live_set = ARGV[5]
local now = now_ms()
prune(live_set, now, 4)
local cap = tonumber(ARGV[4])
if redis.call('ZCARD', live_set) >= cap then
  prune(live_set, now, 1000)
  local live = redis.call('ZCARD', live_set)
  if live >= cap then return -live end
end
redis.call('HSET', KEYS[1], 'tok', ARGV[1], 'ver', string.format('%d', now * 1000), 'rec', ARGV[2])
redis.call('EXPIRE', KEYS[1], ARGV[3])
redis.call('ZADD', live_set, string.format('%d', now + tonumber(ARGV[3]) * 1000), KEYS[1])
return redis.call('ZCARD', live_set)
)lua";

// KEYS[1] the live set; ARGV[1] how many passed members to look at. The live count.
inline constexpr const char* kLiveCountScript = "#!lua flags=allow-oom\n" KORVU_LIVE_PRUNE_LUA R"lua(
prune(KEYS[1], now_ms(), tonumber(ARGV[1]))
return redis.call('ZCARD', KEYS[1])
)lua";
#undef KORVU_LIVE_PRUNE_LUA

// KEYS[1] the uid counter; ARGV[1] how far to move it (1, more after ids found in use). The
// first id handed out is 100001.
inline constexpr const char* kNextUidScript = R"lua(#!lua
redis.call('SET', KEYS[1], '100000', 'NX')
return redis.call('INCRBY', KEYS[1], ARGV[1])
)lua";

}  // namespace korvu::player::redis_scripts
