#include "internal/human/redis_state.h"

#include <fmt/format.h>

namespace cvn::human {

namespace {

// Now from the Redis clock in whole milliseconds.
#define CVN_LUA_NOW                \
  "local t = redis.call('TIME')\n" \
  "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"

// KEYS[1] issue counter. ARGV[1] window (ms). Returns the count after this request.
const redis::Script kIssueScript(R"lua(
local n = redis.call('INCR', KEYS[1])
if n == 1 then
  redis.call('PEXPIRE', KEYS[1], ARGV[1])
end
return n
)lua");

// KEYS: 1 ticket marker, 2 access key, 3 refresh key, 4 session record, 5 address index,
// 6 ban snapshot, 7 the address's ban field name (a field of KEYS[6], not a key of its own).
// ARGV: 1 session id, 2 binding, 3 Access ms, 4 Refresh ms, 5 sessionTTL ms, 6 Lifetime ms,
// 7 access-token hash, 8 marker TTL ms, 9 index offset and TTL ms.
// Returns -1 snapshot not ready, -4 banned, 0 ticket already redeemed, 1 minted. The ban checks
// come before the marker, so a refused mint leaves the ticket redeemable.
const redis::Script kMintScript(CVN_LUA_NOW R"lua(
if redis.call('HGET', KEYS[6], 'ready') ~= '1' then
  return -1
end
local ban = tonumber(redis.call('HGET', KEYS[6], KEYS[7]))
if ban and ban > now then
  return -4
end
if not redis.call('SET', KEYS[1], '1', 'PX', ARGV[8], 'NX') then
  return 0
end
redis.call('SET', KEYS[2], ARGV[1], 'PX', ARGV[3])
redis.call('SET', KEYS[3], ARGV[1], 'PX', ARGV[4])
redis.call('HSET', KEYS[4], 'bind', ARGV[2], 'access', ARGV[7],
  'deadline', string.format('%d', now + tonumber(ARGV[6])), 'gen', 0)
redis.call('PEXPIRE', KEYS[4], ARGV[5])
redis.call('ZREMRANGEBYSCORE', KEYS[5], '-inf', now)
redis.call('ZADD', KEYS[5], string.format('%d', now + tonumber(ARGV[9])), ARGV[1])
redis.call('PEXPIRE', KEYS[5], ARGV[9])
return 1
)lua");

// KEYS[1] access key. ARGV: 1 binding, 2 prefix, 3 access-token hash.
// Returns the access key's remaining life in ms, or 0. The session's deadline is not read: an
// access token stays good until its own key expires.
const redis::Script kLookScript(R"lua(
local sid = redis.call('GET', KEYS[1])
if not sid then
  return 0
end
local rec = redis.call('HMGET', ARGV[2] .. 'session:' .. sid, 'bind', 'access')
if rec[1] ~= ARGV[1] or rec[2] ~= ARGV[3] then
  return 0
end
local ttl = redis.call('PTTL', KEYS[1])
if ttl < 0 then
  return 0
end
return ttl
)lua");

// KEYS: 1 old refresh key, 2 its grace marker, 3 its spent marker, 4 new access key, 5 new
// refresh key, 6 address index. ARGV: 1 prefix, 2 binding, 3 new access-token hash, 4 Access ms,
// 5 Refresh ms, 6 sessionTTL ms, 7 grace ms, 8 spent ms, 9 index offset and TTL ms.
// Returns -3 rotated moments ago, -2 reuse of a rotated token (session deleted), 0 refused,
// 1 rotated. The grace marker is consulted before the spent marker, so a second rotation racing
// the first is told to wait rather than revoking the session. The deadline is never moved.
const redis::Script kTurnScript(CVN_LUA_NOW R"lua(
local sid = redis.call('GET', KEYS[1])
if not sid then
  if redis.call('EXISTS', KEYS[2]) == 1 then
    return -3
  end
  local spent = redis.call('GET', KEYS[3])
  if spent then
    redis.call('DEL', ARGV[1] .. 'session:' .. spent)
    redis.call('ZREM', KEYS[6], spent)
    return -2
  end
  return 0
end
local record = ARGV[1] .. 'session:' .. sid
local rec = redis.call('HMGET', record, 'bind', 'deadline', 'access')
if rec[1] ~= ARGV[2] then
  return 0
end
local deadline = tonumber(rec[2])
if not deadline or deadline <= now then
  redis.call('DEL', record)
  redis.call('ZREM', KEYS[6], sid)
  return 0
end
if rec[3] then
  redis.call('DEL', ARGV[1] .. 'access:' .. rec[3])
end
redis.call('DEL', KEYS[1])
redis.call('SET', KEYS[3], sid, 'PX', ARGV[8])
redis.call('SET', KEYS[2], '1', 'PX', ARGV[7])
redis.call('SET', KEYS[4], sid, 'PX', ARGV[4])
redis.call('SET', KEYS[5], sid, 'PX', ARGV[5])
redis.call('HSET', record, 'access', ARGV[3])
redis.call('HINCRBY', record, 'gen', 1)
redis.call('PEXPIRE', record, ARGV[6])
redis.call('ZADD', KEYS[6], string.format('%d', now + tonumber(ARGV[9])), sid)
redis.call('PEXPIRE', KEYS[6], ARGV[9])
return 1
)lua");

// KEYS: 1 access key, 2 index of the calling address. ARGV[1] prefix. Returns 0 when the token
// is unknown, else 1 after deleting the record and the access key. The refresh key is left to
// expire: without its record it can no longer rotate.
const redis::Script kDropScript(R"lua(
local sid = redis.call('GET', KEYS[1])
if not sid then
  return 0
end
redis.call('DEL', ARGV[1] .. 'session:' .. sid, KEYS[1])
redis.call('ZREM', KEYS[2], sid)
return 1
)lua");

// KEYS[1] the subject's lease set. ARGV[1] lease token. Returns 1 when acquired, 0 when the
// subject already holds the most live leases.
const redis::Script kAcquireScript(fmt::format(CVN_LUA_NOW R"lua(
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
if redis.call('ZCARD', KEYS[1]) >= {0} then
  return 0
end
redis.call('ZADD', KEYS[1], string.format('%d', now + {1}), ARGV[1])
redis.call('PEXPIRE', KEYS[1], {1})
return 1
)lua",
                                               kMaxLogStreams, kLogStreamLeaseMs));

// KEYS[1] the subject's lease set. ARGV[1] lease token. Returns 1 when the lease was live and
// runs 30 s from now, 0 when it is unknown or has run out (a renewal never revives it).
const redis::Script kRenewScript(fmt::format(CVN_LUA_NOW R"lua(
local score = tonumber(redis.call('ZSCORE', KEYS[1], ARGV[1]))
if not score or score <= now then
  return 0
end
redis.call('ZADD', KEYS[1], string.format('%d', now + {0}), ARGV[1])
redis.call('PEXPIRE', KEYS[1], {0})
return 1
)lua",
                                             kLogStreamLeaseMs));

#undef CVN_LUA_NOW

constexpr long long kIssueWindowMs = 60000;
constexpr long long kGraceMs = 10000;
constexpr long long kSpentMs = 900000;
constexpr long long kIndexMs = 900000;

std::string Str(std::string_view s) { return std::string(s); }
std::string Num(long long n) { return std::to_string(n); }

}  // namespace

std::string Redis::Key(std::string_view kind, std::string_view id) const {
  std::string key;
  key.reserve(Prefix.size() + kind.size() + id.size());
  key.append(Prefix).append(kind).append(id);
  return key;
}

Result<long long> Redis::Run(const Context& ctx, const redis::Script& script,
                             const std::vector<std::string>& keys,
                             const std::vector<std::string>& args) const {
  CVN_ASSIGN_OR_RETURN(redis::Reply reply, Client->EvalSha(ctx, script, keys, args));
  return reply.AsInteger();
}

Result<bool> Redis::AllowIssue(const Context& ctx, std::string_view ip_hash, int limit) {
  CVN_ASSIGN_OR_RETURN(long long count,
                       Run(ctx, kIssueScript, {Key("issue:", ip_hash)}, {Num(kIssueWindowMs)}));
  return count <= std::max(limit, 1);
}

Status Redis::Drop(const Context& ctx, std::string_view access_hash, std::string_view ip_hash) {
  // The count of removed keys does not matter: a session already gone is dropped as well.
  CVN_RETURN_IF_ERROR(
      Run(ctx, kDropScript, {Key("access:", access_hash), Key("ip-sessions:", ip_hash)}, {Prefix}));
  return OkStatus();
}

Result<Duration> Redis::Look(const Context& ctx, std::string_view access_hash,
                             std::string_view binding) {
  CVN_ASSIGN_OR_RETURN(long long left, Run(ctx, kLookScript, {Key("access:", access_hash)},
                                           {Str(binding), Prefix, Str(access_hash)}));
  return Duration(std::chrono::milliseconds(std::max(left, 0LL)));
}

Result<bool> Redis::Mint(const Context& ctx, std::string_view ticket_hash,
                         std::string_view session_id, std::string_view access_hash,
                         std::string_view refresh_hash, std::string_view binding,
                         std::string_view ip_hash, const Sessions& values, Duration marker_ttl) {
  CVN_ASSIGN_OR_RETURN(
      long long code,
      Run(ctx, kMintScript,
          {Key("ticket:", ticket_hash), Key("access:", access_hash), Key("refresh:", refresh_hash),
           Key("session:", session_id), Key("ip-sessions:", ip_hash),
           EnforcementPrefix + "ban-snapshot", EnforcementPrefix + "ban:ip:" + Str(ip_hash)},
          {Str(session_id), Str(binding), Num(ms(values.Access)), Num(ms(values.Refresh)),
           Num(ms(values.sessionTTL())), Num(ms(values.Lifetime)), Str(access_hash),
           Num(ms(marker_ttl)), Num(kIndexMs)}));
  if (code == -1) return ErrEnforcementUnavailable;
  return code == 1;
}

Result<int> Redis::Turn(const Context& ctx, std::string_view old_refresh_hash,
                        std::string_view access_hash, std::string_view refresh_hash,
                        std::string_view binding, std::string_view ip_hash,
                        const Sessions& values) {
  CVN_ASSIGN_OR_RETURN(
      long long code,
      Run(ctx, kTurnScript,
          {Key("refresh:", old_refresh_hash), Key("grace:", old_refresh_hash),
           Key("spent:", old_refresh_hash), Key("access:", access_hash),
           Key("refresh:", refresh_hash), Key("ip-sessions:", ip_hash)},
          {Prefix, Str(binding), Str(access_hash), Num(ms(values.Access)), Num(ms(values.Refresh)),
           Num(ms(values.sessionTTL())), Num(kGraceMs), Num(kSpentMs), Num(kIndexMs)}));
  return static_cast<int>(code);
}

Result<bool> Redis::AcquireLogStream(const Context& ctx, std::string_view subject,
                                     std::string_view stream_id) {
  CVN_ASSIGN_OR_RETURN(long long code,
                       Run(ctx, kAcquireScript, {Key("log-stream:", subject)}, {Str(stream_id)}));
  return code == 1;
}

Status Redis::ReleaseLogStream(const Context& ctx, std::string_view subject,
                               std::string_view stream_id) {
  // A lease that has lapsed already is released as well: the reply's count does not matter.
  CVN_RETURN_IF_ERROR(Client->Do(ctx, {"ZREM", Key("log-stream:", subject), Str(stream_id)}));
  return OkStatus();
}

Result<bool> Redis::RenewLogStream(const Context& ctx, std::string_view subject,
                                   std::string_view stream_id) {
  CVN_ASSIGN_OR_RETURN(long long code,
                       Run(ctx, kRenewScript, {Key("log-stream:", subject)}, {Str(stream_id)}));
  return code == 1;
}

}  // namespace cvn::human
