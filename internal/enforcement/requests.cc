#include "internal/enforcement/requests.h"

#include "internal/base/crypto.h"
#include "internal/base/netip.h"
#include "internal/human/hash.h"
#include "internal/human/sessions.h"

namespace cvn::enforcement {

const Error ErrInvalidRequestLimits = Error::Sentinel("invalid request limits");

namespace {

// KEYS: the request buckets in subject order, then for a download the download window.
// ARGV: 1 number of buckets, 2 download member, 3 tokens per second, 4 burst, 5 downloads per
// minute. Returns the delay in whole ms (ceiling), 0 when admitted. On a refusal nothing is
// written but the removal of download entries older than 60 s. Replies are integers only: a
// Lua number with a fraction would be cut short on its way out.
const redis::Script kLimitScript(R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + tonumber(t[2]) / 1000
local n = tonumber(ARGV[1])
local rate = tonumber(ARGV[3]) / 1000
local burst = tonumber(ARGV[4])
local per_minute = tonumber(ARGV[5])
local ttl = math.max(60000, math.ceil(burst / rate))
local delay = 0
local balance = {}
for i = 1, n do
  local v = redis.call('HMGET', KEYS[i], 'tokens', 'at')
  local tokens = tonumber(v[1])
  local b = burst
  if tokens then
    local at = tonumber(v[2]) or now
    b = math.min(burst, tokens + math.max(0, now - at) * rate)
  end
  balance[i] = b
  if b < 1 then
    delay = math.max(delay, math.ceil((1 - b) / rate))
  end
end
local downloads = KEYS[n + 1]
if downloads then
  redis.call('ZREMRANGEBYSCORE', downloads, '-inf', now - 60000)
  if redis.call('ZCARD', downloads) >= per_minute then
    local first = redis.call('ZRANGE', downloads, 0, 0, 'WITHSCORES')
    delay = math.max(delay, math.ceil(tonumber(first[2]) + 60000 - now))
  end
end
if delay > 0 then
  return delay
end
for i = 1, n do
  redis.call('HSET', KEYS[i], 'tokens', string.format('%.17g', balance[i] - 1),
    'at', string.format('%.17g', now))
  redis.call('PEXPIRE', KEYS[i], ttl)
end
if downloads then
  redis.call('ZADD', downloads, string.format('%.17g', now), ARGV[2])
  redis.call('PEXPIRE', downloads, 60000)
end
return 0
)lua");

int OrDefault(int v, int fallback) { return v == 0 ? fallback : v; }

}  // namespace

const redis::Script& LimitScript() { return kLimitScript; }

Result<std::vector<std::string>> Subjects(std::string_view ip) {
  Result<IPAddr> parsed = IPAddr::Parse(ip);
  if (!parsed || !parsed->Zone().empty()) return human::ErrInvalidClientAddress;
  const IPAddr addr = parsed->Unmap();
  std::vector<std::string> out;
  out.push_back("ip:" + human::Hash(addr.String()));
  if (addr.Is6()) out.push_back("prefix:" + human::Hash(IPv6Network64(addr)));
  return out;
}

Result<Duration> Redis::Allow(const Context& ctx, std::string_view ip, bool is_download) {
  if (RequestsPerSecond < 0 || Burst < 0 || DownloadsPerMinute < 0) {
    return ErrInvalidRequestLimits;
  }
  CVN_ASSIGN_OR_RETURN(std::vector<std::string> subjects, Subjects(ip));
  std::vector<std::string> keys;
  keys.reserve(subjects.size() + 1);
  for (const std::string& s : subjects) keys.push_back(Prefix + "request:" + s);
  if (is_download) keys.push_back(Prefix + "download:" + subjects.front());
  CVN_ASSIGN_OR_RETURN(std::string member, RandomBytes(16));
  CVN_ASSIGN_OR_RETURN(redis::Reply reply,
                       Client->EvalSha(ctx, kLimitScript, keys,
                                       {std::to_string(subjects.size()), HexEncode(member),
                                        std::to_string(OrDefault(RequestsPerSecond, 10)),
                                        std::to_string(OrDefault(Burst, 40)),
                                        std::to_string(OrDefault(DownloadsPerMinute, 10))}));
  CVN_ASSIGN_OR_RETURN(long long delay, reply.AsInteger());
  return Duration(std::chrono::milliseconds(delay));
}

}  // namespace cvn::enforcement
