#include "internal/logging/value.h"

#include <deque>
#include <utility>

namespace cvn::logging {

// Everything an owned Value points into. Deques keep element addresses stable while it grows;
// it is never changed once the Value is built.
struct Value::Storage {
  std::deque<std::string> strings;  // string values and group keys
  std::deque<Error> errors;
  std::deque<std::vector<std::string>> lists;
  std::deque<std::vector<Attr>> groups;
  std::deque<Value> resolved;  // results of LogValue calls, kept alive
};

Value Value::Materialize(ValueView v) {
  auto st = std::make_shared<Storage>();
  // Copies the data a view refers to into `st` and returns a view of the copy.
  auto copy = [&st](auto& self, const ValueView& in) -> ValueView {
    switch (in.kind()) {
      case ValueKind::kString:
        st->strings.emplace_back(in.string());
        return ValueView(std::string_view(st->strings.back()));
      case ValueKind::kError:
        st->errors.push_back(in.error());
        return ValueView(st->errors.back());
      case ValueKind::kStringList: {
        auto list = in.list();
        st->lists.emplace_back(list.begin(), list.end());
        return ValueView(st->lists.back());
      }
      case ValueKind::kGroup: {
        std::vector<Attr> attrs;
        attrs.reserve(in.group().size());
        for (const Attr& a : in.group()) {
          st->strings.emplace_back(a.key);
          std::string_view key = st->strings.back();
          attrs.push_back(Attr{key, self(self, a.value)});
        }
        // Moving the vector keeps its buffer, so the views into it stay valid.
        st->groups.push_back(std::move(attrs));
        return ValueView(std::span<const Attr>(st->groups.back()));
      }
      case ValueKind::kLogValuer:
        st->resolved.push_back(in.Resolve());
        return st->resolved.back().view();
      default:
        return in;
    }
  };
  ValueView out = copy(copy, v);
  const bool empty = st->strings.empty() && st->errors.empty() && st->lists.empty() &&
                     st->groups.empty() && st->resolved.empty();
  if (empty) st.reset();
  return Value(out, std::move(st));
}

}  // namespace cvn::logging
