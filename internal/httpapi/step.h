// What a handler step that may answer the request itself gives back: either it has written the
// answer (a refusal, a replayed result, an outage) and the handler must return at once, or it
// hands the handler what it needs to go on, and has written nothing.
//
// One convention for every such step, so that no call site has to remember which way a bool
// points:
//
//   Step<std::int64_t> id = parseID(w, text);   // a step with a value
//   if (id.Answered()) return;
//   Use(*id);
//
//   if (AdminConfigured(w).Answered()) return;  // a step without one (Step<>)
//
// A step returns `kAnswered` after it has written the answer, and otherwise its value (`kGoOn`
// for Step<>). Reading the value of an answered step is a programming error.
//
// Thread-safety: a value; used by the one thread that serves the request.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

namespace cvn::httpapi {

// The step has written the answer.
struct AnsweredTag {};
inline constexpr AnsweredTag kAnswered{};
// A step without a value goes on.
inline constexpr std::monostate kGoOn{};

template <typename T = std::monostate>
class [[nodiscard]] Step {
 public:
  Step(AnsweredTag) {}                         // NOLINT: implicit on purpose
  Step(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose

  // Whether the step has answered the request (the handler returns).
  bool Answered() const { return !value_.has_value(); }

  T& operator*() {
    assert(value_);
    return *value_;
  }
  const T& operator*() const {
    assert(value_);
    return *value_;
  }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }

 private:
  std::optional<T> value_;
};

}  // namespace cvn::httpapi
