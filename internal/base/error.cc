/*
 * Builds the immutable nodes behind Error handles and answers identity queries over them. Each
 * factory fills a fresh Node, then hands it over as a pointer to const, so it no longer changes
 * once shared. Is walks the cause chain, and Matches follows the also links of each node on the
 * way, comparing addresses and not text.
 */
#include "internal/base/error.h"

#include <cstring>

namespace cvn {

Error::Error(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node_ = std::move(node);
}

Error Error::SentinelAlso(std::string text, const Error& also) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->also.push_back(also.node_);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::WithCause(std::string text, Error cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Wrap(Error cause, std::string_view context) {
  std::string text;
  // The 2 is for the ": " separator. The cause's text must be copied before cause is moved from
  // below.
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context);
  text.append(": ");
  text.append(cause.Text());
  return Error::WithCause(std::move(text), std::move(cause));
}

// Follows also links recursively but not causes. It terminates because a node can only link to
// nodes that existed before it.
bool Error::Matches(const Node* n, const Node* target) {
  if (n == target) return true;
  for (const auto& a : n->also) {
    if (Matches(a.get(), target)) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (Error::Matches(e->node_.get(), target.node_.get())) return true;
  }
  return false;
}

const Error ErrNotExist = Error::Sentinel("file does not exist");
const Error ErrExist = Error::Sentinel("file already exists");

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // Lowers only an ASCII first letter: "No such file" becomes "no such file".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text.push_back(' ');
    text.append(path);
  }
  text.append(": ");
  text.append(ErrnoText(err));
  const Error* also = nullptr;
  if (err == ENOENT) also = &ErrNotExist;
  if (err == EEXIST) also = &ErrExist;
  return Error::WithPayload(ErrnoInfo{err}, std::move(text), also);
}

}  // namespace cvn
