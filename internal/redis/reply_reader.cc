#include "internal/redis/reply_reader.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace cvn::redis {

namespace {

// The reader builds Reply values directly. An array reply is grown as its elements arrive rather
// than sized from its header, so a header that announces more elements than will ever come costs
// nothing: memory follows the bytes received. hiredis hands a child its parent's object and its
// index, one element after the other; a child lives inside its parent's element list, which
// does not grow while the child's own elements are read. Only the root is freed by hiredis.
Reply* Attach(const redisReadTask* task, Reply r) {
  if (task->parent == nullptr) return new Reply(std::move(r));
  auto* parent = static_cast<Reply*>(task->parent->obj);
  const auto idx = static_cast<std::size_t>(task->idx);
  if (parent->elements.size() <= idx) parent->elements.resize(idx + 1);
  parent->elements[idx] = std::move(r);
  return &parent->elements[idx];
}

// Each builder returns null when memory runs out, which hiredis reports as an error.
void* CreateString(const redisReadTask* task, char* str, size_t len) try {
  ReplyKind kind = ReplyKind::kString;
  if (task->type == REDIS_REPLY_STATUS) kind = ReplyKind::kStatus;
  if (task->type == REDIS_REPLY_ERROR) kind = ReplyKind::kError;
  return Attach(task, Reply{kind, std::string(str, len), 0, {}});
} catch (const std::bad_alloc&) {
  return nullptr;
}

void* CreateArray(const redisReadTask* task, int elements) try {
  Reply r = Reply::Array({});
  r.elements.reserve(static_cast<std::size_t>(std::clamp(elements, 0, 64)));
  return Attach(task, std::move(r));
} catch (const std::bad_alloc&) {
  return nullptr;
}

void* CreateInteger(const redisReadTask* task, long long value) try {
  return Attach(task, Reply::Integer(value));
} catch (const std::bad_alloc&) {
  return nullptr;
}

void* CreateNil(const redisReadTask* task) try {
  return Attach(task, Reply::Nil());
} catch (const std::bad_alloc&) {
  return nullptr;
}

void FreeRoot(void* reply) { delete static_cast<Reply*>(reply); }

redisReplyObjectFunctions kBuilders = {CreateString, CreateArray, CreateInteger, CreateNil,
                                       FreeRoot};

Error ProtocolError(const redisReader* reader) {
  return Error(fmt::format("redis: protocol error: {}", reader->errstr));
}

}  // namespace

ReplyReader::ReplyReader() : reader_(redisReaderCreateWithFunctions(&kBuilders)) {
  if (reader_ == nullptr) throw std::bad_alloc();
}

ReplyReader::~ReplyReader() { redisReaderFree(reader_); }

Status ReplyReader::Feed(std::string_view bytes) {
  if (redisReaderFeed(reader_, bytes.data(), bytes.size()) != REDIS_OK) {
    return ProtocolError(reader_);
  }
  return OkStatus();
}

Result<std::optional<Reply>> ReplyReader::Next() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK) return ProtocolError(reader_);
  if (raw == nullptr) return std::optional<Reply>();
  std::unique_ptr<Reply> root(static_cast<Reply*>(raw));
  return std::optional<Reply>(std::move(*root));
}

}  // namespace cvn::redis
