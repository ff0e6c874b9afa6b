// Errors as values.
//
// An `Error` is an immutable, cheap-to-copy handle (one shared pointer) to a node holding the
// error's full text, an optional cause (the chain a wrapped error points at), an optional typed
// payload and an optional identity. Fixed error values ("sentinels", such as ErrJobNotFound) are
// Errors created once with `Error::Sentinel`; `Is` finds one anywhere in a chain by identity, so a
// caller recognises "job not found" through any number of wraps. `As<T>` finds a typed payload.
//
// `Result<T>` is std::expected<T, Error> with [[nodiscard]] on the class, so every dropped
// result is a warning (an error in CI). `Status` is `Result<void>`. A `Result<T>` for a non-void
// T has no default constructor: `return {};` cannot pass for success where a value is expected.
//
// Thread-safety: Error, Result and Status are values; distinct objects may be used from any
// thread, and copies share immutable state.
#pragma once

#include <cerrno>
#include <initializer_list>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace cvn {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);

  // A fixed error value: its identity is this object's node, shared by every copy.
  static Error Sentinel(std::string text) { return Error(std::move(text)); }

  // A sentinel that `Is` also recognises as `also`: a fixed value of a more specific kind.
  static Error SentinelAlso(std::string text, const Error& also);

  // An error with exactly `text` that wraps `cause` (`Is`/`As` see through it). Use this when the
  // cause is not at the end of the text, as in "<cause>: invalid job id \"<id>\"".
  static Error WithCause(std::string text, Error cause);

  // An error carrying a typed payload, found again with `As<T>`. `also` (optional) is a sentinel
  // that `Is` treats this error as, like a custom Is method.
  template <typename T>
  static Error WithPayload(T payload, std::string text, const Error* also = nullptr);
  // As above, recognised as each of `also` (an error that stands for several fixed values).
  template <typename T>
  static Error WithPayload(T payload, std::string text, std::initializer_list<const Error*> also);
  template <typename T>
  static Error WithPayloadAndCause(T payload, std::string text, Error cause);

  // The full text: for a wrap, "<context>: <cause text>".
  const std::string& Text() const { return node_->text; }
  std::string_view What() const { return node_->text; }

  // The wrapped error, or null.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when both handles are the very same error value (same identity).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  friend bool Is(const Error& err, const Error& target);
  template <typename T>
  friend const T* As(const Error& err);

 private:
  struct PayloadBase {
    virtual ~PayloadBase() = default;
    virtual const std::type_info& Type() const = 0;
    virtual const void* Get() const = 0;
  };
  template <typename T>
  struct Payload final : PayloadBase {
    explicit Payload(T v) : value(std::move(v)) {}
    const std::type_info& Type() const override { return typeid(T); }
    const void* Get() const override { return &value; }
    T value;
  };
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const PayloadBase> payload;
    std::vector<std::shared_ptr<const Node>> also;  // identities this error also matches
  };
  static bool Matches(const Node* n, const Node* target);

  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// "context: cause".
Error Wrap(Error cause, std::string_view context);

// Whether `target` (a sentinel) is `err` or anything in its chain, by identity.
bool Is(const Error& err, const Error& target);

// The first payload of type T in the chain, or null. The pointer lives as long as `err`.
template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    const auto& p = e->node_->payload;
    if (p && p->Type() == typeid(T)) return static_cast<const T*>(p->Get());
  }
  return nullptr;
}

template <typename T>
Error Error::WithPayload(T payload, std::string text, const Error* also) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->payload = std::make_shared<Payload<T>>(std::move(payload));
  if (also) node->also.push_back(also->node_);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

template <typename T>
Error Error::WithPayload(T payload, std::string text, std::initializer_list<const Error*> also) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->payload = std::make_shared<Payload<T>>(std::move(payload));
  for (const Error* a : also) {
    if (a) node->also.push_back(a->node_);
  }
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

template <typename T>
Error Error::WithPayloadAndCause(T payload, std::string text, Error cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->payload = std::make_shared<Payload<T>>(std::move(payload));
  node->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

// Operating-system errors in the "<op> <path>: <reason>" form with a lower-case reason, such as
// "open x: no such file or directory". An empty path gives "<op>: <reason>". ENOENT errors are
// recognisable with Is(err, ErrNotExist), EEXIST with Is(err, ErrExist).
Error ErrnoError(std::string_view op, std::string_view path, int err = errno);
// The lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int err);
extern const Error ErrNotExist;
extern const Error ErrExist;

// The payload of an ErrnoError.
struct ErrnoInfo {
  int code;
};

template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = delete;
  Result(Error err) : Base(std::unexpect, std::move(err)) {}  // NOLINT: implicit on purpose
  Result(Base b) : Base(std::move(b)) {}                      // NOLINT
};

template <>
class [[nodiscard]] Result<void> : public std::expected<void, Error> {
  using Base = std::expected<void, Error>;

 public:
  using Base::Base;
  Result() = default;  // success
  Result(Error err) : Base(std::unexpect, std::move(err)) {}  // NOLINT: implicit on purpose
  Result(Base b) : Base(std::move(b)) {}                      // NOLINT
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }

// Drops a result on purpose. `why` is required and does nothing at run time: it documents why
// dropping the error is right at this place (it is reported elsewhere, cannot happen, or does not
// matter here), as in IgnoreError(client->Close(), "the process is ending").
template <typename T>
void IgnoreError(Result<T>&&, std::string_view /*why*/) {}

}  // namespace cvn

// Returns the error of a Status/Result expression from the enclosing function.
#define CVN_RETURN_IF_ERROR(expr)                            \
  do {                                                       \
    auto cvn_status_ = (expr);                               \
    if (!cvn_status_.has_value()) return cvn_status_.error(); \
  } while (0)

#define CVN_CONCAT_INNER_(a, b) a##b
#define CVN_CONCAT_(a, b) CVN_CONCAT_INNER_(a, b)
// `CVN_ASSIGN_OR_RETURN(auto x, Compute());` declares x from the value or returns the error.
#define CVN_ASSIGN_OR_RETURN(lhs, expr) \
  CVN_ASSIGN_OR_RETURN_IMPL_(CVN_CONCAT_(cvn_result_, __LINE__), lhs, expr)
#define CVN_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.has_value()) return tmp.error();        \
  lhs = std::move(*tmp)
