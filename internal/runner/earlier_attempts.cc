// What earlier attempts of a job left running, removed before the next attempt lays out the job's
// workspace again.
//
// A server killed while a build compiles leaves its container running: the start-up sweep keeps
// it (its job is still live), and so does every sweep until the job ends. When the job's lease
// lapses, another attempt claims it, here or in another instance, and its preparer assembles the
// workspace in the same directory the running container has mounted. So the queue asks the runner
// first: every container labelled with the job is force-removed, whichever instance made it, and
// the engine is listed again until it lists none, so that the removal is done and not only asked
// for. A removal already under way (the earlier attempt's own clean-up, racing this one) is
// waited for; one the engine refuses stops the attempt before the workspace is touched.

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/runner/docker_errors.h"
#include "internal/runner/runner.h"

namespace cvn::runner {
namespace {

using namespace std::chrono_literals;

// How often the engine is listed again while a removal it reported under way is not done.
constexpr auto kGonePoll = 500ms;

// How messages name a container: its name, or the short form of its id without one.
std::string BriefName(const ContainerSummary& c) {
  return c.Name.empty() ? c.ID.substr(0, 12) : c.Name;
}

std::string LabelOf(const ContainerSummary& c, std::string_view key) {
  const auto it = c.Labels.find(std::string(key));
  return it == c.Labels.end() ? std::string() : it->second;
}

}  // namespace

Status DockerRunner::RemoveEarlierAttempts(const Context& ctx, std::string_view job_id,
                                           job::Output& out) {
  const std::string filter = fmt::format("{}={}", kJobLabel, job_id);
  // The containers whose removal was asked for and that the engine listed last time, by id.
  std::map<std::string, ContainerSummary> removing;
  for (;;) {
    Result<std::vector<ContainerSummary>> listed = client_->ContainerList(ctx, filter);
    if (!listed) {
      CVN_RETURN_IF_ERROR(ctx.Err());
      return Wrap(listed.error(), "look for containers of earlier attempts");
    }
    std::map<std::string, ContainerSummary> left;
    for (ContainerSummary& c : *listed) {
      // The engine filters by the label; checked again so that nothing of another job is touched
      // whatever the engine matched.
      if (LabelOf(c, kJobLabel) == job_id) left.emplace(c.ID, std::move(c));
    }
    for (auto it = removing.begin(); it != removing.end();) {
      if (left.contains(it->first)) {
        ++it;
        continue;
      }
      logger().Info("removed a container left by an earlier attempt",
                    {{"job", job_id},
                     {"container", BriefName(it->second)},
                     {"instance", LabelOf(it->second, kInstanceLabel)}});
      it = removing.erase(it);
    }
    if (left.empty()) return OkStatus();

    // Whether a removal is under way that the engine has not finished: then the next listing
    // waits a little; after removals the engine finished it follows at once.
    bool under_way = false;
    for (const auto& [id, c] : left) {
      CVN_RETURN_IF_ERROR(ctx.Err());
      const std::string name = BriefName(c);
      if (removing.contains(id)) {
        under_way = true;  // asked for before and still listed: asked again below
      } else {
        out.Write(fmt::format("removing a build container left by an earlier attempt: {}\n", name));
        removing.emplace(id, c);
      }
      Status removed = client_->ContainerRemove(ctx, id);
      if (removed || IsNotFound(removed.error())) continue;
      if (IsConflict(removed.error())) {
        under_way = true;  // another removal of it runs (its own attempt's clean-up)
        continue;
      }
      CVN_RETURN_IF_ERROR(ctx.Err());
      logger().Error("could not remove a container left by an earlier attempt",
                     {{"job", job_id},
                      {"container", name},
                      {"instance", LabelOf(c, kInstanceLabel)},
                      {"error", removed.error()}});
      return Error(fmt::format("could not remove container {} left by an earlier attempt", name));
    }
    if (under_way && ctx.WaitFor(kGonePoll)) return ctx.Err();
  }
}

}  // namespace cvn::runner
