/*
 * Decides which compile servers a build may use and how many jobs it runs with them. distccHosts
 * goes from the settings to the platform, the static list and finally a name lookup, whose sorted
 * addresses distccSpec turns into text; an empty string stands for compiling locally. The system
 * resolver starts an asynchronous glibc lookup and waits for it in short steps, watching the
 * context. The waiting caller and the completion callback share one Lookup, whose mutex guards the
 * done flag.
 */
#include "internal/runner/distcc.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/runner/scons.h"

namespace cvn::runner {

namespace {

using namespace std::chrono_literals;

constexpr auto kLookupTimeout = 2s;

// One asynchronous lookup. Shared between the caller and glibc's completion callback, so that
// a caller that gives up (its context ended) can leave while the lookup is still running: the
// last of the two to let go frees it.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // protected by mu

  // The request block points into this string and at the hints below, so both have to live,
  // unmoved, until glibc has finished with the request.
  std::string name;
  addrinfo hints{};
  gaicb cb{};
  sigevent sev{};

  // Runs when the last shared_ptr goes, so an abandoned lookup that completes later still has its
  // address list released. The pointer stays null when no list was produced.
  ~Lookup() {
    if (cb.ar_result != nullptr) freeaddrinfo(cb.ar_result);
  }
};

// Called on a thread that glibc provides. The signal value carries a heap-allocated shared_ptr,
// which keeps the Lookup alive until this function deletes it.
void OnLookupDone(sigval value) {
  auto* ref = static_cast<std::shared_ptr<Lookup>*>(value.sival_ptr);
  {
    // The inner block releases the mutex before the delete below, which may destroy the Lookup and
    // the mutex with it.
    std::lock_guard lock((*ref)->mu);
    (*ref)->done = true;
  }
  (*ref)->cv.notify_all();
  delete ref;
}

// Lowercases the first letter because the text follows "lookup <name>: ", for example "temporary
// failure in name resolution".
std::string LookupErrorText(int code) {
  if (code == EAI_NONAME || code == EAI_NODATA) return "no such host";
  std::string text = gai_strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

class GaiResolver final : public Resolver {
 public:
  Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view name) override {
    CVN_RETURN_IF_ERROR(ctx.Err());
    auto lookup = std::make_shared<Lookup>();
    lookup->name = std::string(name);
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    lookup->cb.ar_name = lookup->name.c_str();
    lookup->cb.ar_request = &lookup->hints;
    // The callback's own share of the Lookup. It travels through C as a raw pointer, so ownership
    // has to be followed by hand from here on.
    auto* ref = new std::shared_ptr<Lookup>(lookup);
    lookup->sev.sigev_notify = SIGEV_THREAD;
    lookup->sev.sigev_notify_function = &OnLookupDone;
    lookup->sev.sigev_value.sival_ptr = ref;
    gaicb* list[1] = {&lookup->cb};
    if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &lookup->sev); rc != 0) {
      delete ref;
      return Error(fmt::format("lookup {}: {}", name, LookupErrorText(rc)));
    }

    // The condition variable is not tied to the context, so the wait is cut into 20 ms slices and
    // the context is checked between them. The predicate is also tested before waiting, so a
    // completion that came earlier is not missed.
    for (;;) {
      {
        std::unique_lock lock(lookup->mu);
        if (lookup->cv.wait_for(lock, 20ms, [&] { return lookup->done; })) break;
      }
      if (Status ended = ctx.Err(); !ended) {
        // A request that has not started is taken back, and its callback never runs; one in
        // progress finishes on its own and its callback drops the last reference.
        if (gai_cancel(&lookup->cb) == EAI_CANCELED) delete ref;
        return Wrap(ended.error(), fmt::format("lookup {}", name));
      }
    }

    if (int rc = gai_error(&lookup->cb); rc != 0) {
      return Error(fmt::format("lookup {}: {}", name, LookupErrorText(rc)));
    }
    std::vector<std::string> out;
    for (const addrinfo* ai = lookup->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* addr = nullptr;
      if (ai->ai_family == AF_INET) {
        addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      } else if (ai->ai_family == AF_INET6) {
        addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      } else {
        continue;
      }
      if (inet_ntop(ai->ai_family, addr, buf, sizeof buf) == nullptr) continue;
      std::string text(buf);
      // Drops repeated addresses but keeps the order of first appearance: A, B, A becomes A, B.
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<Resolver> SystemResolver() { return std::make_shared<GaiResolver>(); }

// A platform without a row counts as not served.
bool distccApplies(std::string_view platform) {
  const BuilderPlatform* row = BuilderPlatformFor(platform);
  return row != nullptr && row->Distcc;
}

std::string distccSpec(const std::vector<std::string>& addresses, int port, int slots) {
  std::string out;
  for (const std::string& addr : addresses) {
    if (!out.empty()) out += ' ';
    if (addr.find(':') != std::string::npos) {
      out += fmt::format("[{}]:{}/{}", addr, port, slots);
    } else {
      out += fmt::format("{}:{}/{}", addr, port, slots);
    }
  }
  return out;
}

std::string distccHosts(const Context& ctx, const DistccOptions& options, Resolver& resolver,
                        const logging::Logger& log, const NoteFunc& note,
                        const spec::BuildSpec& spec) {
  if (!options.Enabled) return "";
  if (!distccApplies(spec.Platform)) {
    note(fmt::format(
        "distcc: not used for platform {}; the compile servers carry no toolchain for it",
        spec.Platform));
    return "";
  }
  // A static list wins over the service name and is passed on as written apart from the trimming:
  // no lookup is made, and Port and SlotsPerHost are not applied.
  if (std::string_view hosts = TrimAsciiSpace(options.Hosts); !hosts.empty()) {
    return std::string(hosts);
  }
  const std::string service(TrimAsciiSpace(options.HostsService));
  if (service.empty()) return "";

  // The deadline belongs to a derived context, so a slow lookup runs out of time without ending
  // the build's own context.
  auto [lookup_ctx, cancel] = WithTimeout(ctx, kLookupTimeout);
  Result<std::vector<std::string>> addrs = resolver.LookupHost(lookup_ctx, service);
  if (!addrs) {
    note(fmt::format("distcc: {} did not resolve ({}); compiling locally", service,
                     addrs.error().Text()));
    log.Warn("distcc pool did not resolve", {{"service", service}, {"error", addrs.error()}});
    return "";
  }
  if (addrs->empty()) {
    note(fmt::format("distcc: {} resolved to no addresses; compiling locally", service));
    log.Warn("distcc pool is empty", {{"service", service}});
    return "";
  }
  std::vector<std::string> sorted = *addrs;
  std::sort(sorted.begin(), sorted.end());
  std::string list = distccSpec(sorted, options.Port, options.SlotsPerHost);
  note(fmt::format("distcc: {} compile server(s) from {}", sorted.size(), service));
  log.Trace("distcc hosts", {{"service", service}, {"hosts", list}});
  return list;
}

// With Jobs 40 and runner_jobs 8, a build with hosts gets 40 and one that fell back to local
// compiling gets 8.
int distccJobs(const DistccOptions& options, int runner_jobs, std::string_view hosts) {
  if (!hosts.empty() && options.Jobs > 0) return options.Jobs;
  return runner_jobs;
}

}  // namespace cvn::runner
