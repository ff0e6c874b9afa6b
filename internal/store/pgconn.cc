#include "internal/store/pgconn.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "internal/base/storable.h"
#include "internal/store/errors.h"

namespace cvn::store {
namespace {

void IgnoreNotice(void*, const char*) {}

void Wake(int fd) {
  std::uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can go wrong here.
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void DrainWake(int fd) {
  std::uint64_t v;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}

// libpq's messages end in a line feed and may continue on indented lines; one line reads better
// inside a wrapped error.
std::string OneLine(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

ResultHandle Own(PGresult* r) {
  return ResultHandle(r, [](pg_result* p) { PQclear(p); });
}

}  // namespace

PgConn::PgConn(pg_conn* conn, UniqueFd wake_fd)
    : conn_(conn),
      cancel_(nullptr),
      wake_fd_(std::move(wake_fd)),
      created_at_(Clock::now()),
      returned_at_(created_at_) {}

PgConn::~PgConn() { Close(); }

void PgConn::Close() {
  if (cancel_ != nullptr) {
    PQfreeCancel(cancel_);
    cancel_ = nullptr;
  }
  if (conn_ != nullptr) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
}

Result<std::unique_ptr<PgConn>> PgConn::Connect(const Context& ctx, const ConnParams& params) {
  CVN_RETURN_IF_ERROR(ctx.Err());
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : params.keywords) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return ErrnoError("eventfd", "");
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr) return Error("connect: out of memory");
  std::unique_ptr<PgConn> conn(new PgConn(raw, std::move(wake)));
  if (PQstatus(raw) == CONNECTION_BAD) return conn->BreakWith("connect");

  // The connect time-out is our own deadline: libpq's connect_timeout only works for blocking
  // connects and only in whole seconds.
  Context cctx = ctx;
  ScopedCancel cancel_timeout;
  if (params.connect_timeout > Duration::zero()) {
    std::tie(cctx, cancel_timeout) = WithTimeout(ctx, params.connect_timeout);
  }
  CancelCallback on_cancel = conn->WakeOnCancel(cctx);

  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return conn->BreakWith("connect");
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!conn->WaitSocket(cctx, events)) return conn->BreakWith("connect");
    if (cctx.Done()) {
      CVN_RETURN_IF_ERROR(ctx.Err());
      return Wrap(ErrDeadlineExceeded,
                  fmt::format("connect: timeout after {}", FormatDuration(params.connect_timeout)));
    }
    st = PQconnectPoll(raw);
  }

  if (PQsetnonblocking(raw, 1) != 0) return conn->BreakWith("connect");
  PQsetNoticeProcessor(raw, IgnoreNotice, nullptr);
  conn->cancel_ = PQgetCancel(raw);
  if (conn->cancel_ == nullptr) return conn->BreakWith("connect");
  conn->created_at_ = Clock::now();
  conn->returned_at_ = conn->created_at_;
  return conn;
}

CancelCallback PgConn::WakeOnCancel(const Context& ctx) {
  return ctx.OnCancel([this] {
    wake_pending_.store(true);
    Wake(wake_fd_.Get());
  });
}

bool PgConn::WaitSocket(const Context& ctx, short events) {
  int fd = PQsocket(conn_);
  if (fd < 0) return false;
  for (;;) {
    if (ctx.Done()) return true;
    pollfd fds[2] = {{fd, events, 0}, {wake_fd_.Get(), POLLIN, 0}};
    int timeout_ms = -1;
    if (auto left = ctx.Remaining()) {
      // The context's own timer wakes us through the cancel callback; this bound only guards
      // against a wake-up that got lost.
      timeout_ms =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*left).count() + 1);
    }
    int r = ::poll(fds, 2, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) DrainWake(wake_fd_.Get());
    if (fds[0].revents != 0) return true;
  }
}

Error PgConn::BreakWith(std::string_view what) {
  std::string msg = conn_ != nullptr ? OneLine(PQerrorMessage(conn_)) : std::string();
  Close();
  if (msg.empty()) return Wrap(ErrConnClosed, what);
  return Error(fmt::format("{}: {}", what, msg));
}

Error PgConn::CancelAndClose(const Context& ctx) {
  if (cancel_ != nullptr) {
    char buf[256];
    // Best effort: the session is closed right after, which also ends the statement on the
    // server once it notices.
    PQcancel(cancel_, buf, sizeof buf);
  }
  Close();
  CVN_RETURN_IF_ERROR(ctx.Err());
  return ErrCanceled;
}

Result<Rows> PgConn::Run(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  return Execute(ctx, false, sql, params);
}

Result<Rows> PgConn::RunScript(const Context& ctx, std::string_view sql) {
  return Execute(ctx, true, sql, {});
}

Result<Rows> PgConn::Execute(const Context& ctx, bool script, std::string_view sql,
                             std::span<const Param> params) {
  if (conn_ == nullptr) return ErrConnClosed;
  CVN_RETURN_IF_ERROR(ctx.Err());
  if (wake_pending_.exchange(false)) DrainWake(wake_fd_.Get());
  CancelCallback on_cancel = WakeOnCancel(ctx);
  CVN_RETURN_IF_ERROR(send(script, sql, params));
  CVN_RETURN_IF_ERROR(flush(ctx));
  return ReadResults(ctx);
}

Status PgConn::send(bool script, std::string_view sql, std::span<const Param> params) {
  const std::string text(sql);
  int sent;
  if (script) {
    sent = PQsendQuery(conn_, text.c_str());
  } else {
    std::vector<const char*> values(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i].IsNull()) continue;
      // Values travel as C strings: a NUL byte would silently cut the value short. PostgreSQL
      // text cannot hold one anyway, nor bytes that are not UTF-8, so such a statement is
      // refused before anything is sent, with an error that reads as "nothing found" (no stored
      // value can equal the text) and leaves the session usable.
      const std::string& v = params[i].Text();
      if (!IsStorableText(v)) {
        return UnstorableParameter(static_cast<int>(i + 1), v.find('\0') != std::string::npos
                                                                ? "a NUL byte"
                                                                : "bytes that are not UTF-8");
      }
      values[i] = params[i].Text().c_str();
    }
    sent = PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr,
                             values.data(), nullptr, nullptr, 0);
  }
  if (sent == 0) return BreakWith("send query");
  return OkStatus();
}

Status PgConn::flush(const Context& ctx) {
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0) return OkStatus();
    if (f < 0) return BreakWith("send query");
    if (!WaitSocket(ctx, POLLIN | POLLOUT)) return BreakWith("send query");
    if (ctx.Done()) return CancelAndClose(ctx);
    if (PQconsumeInput(conn_) == 0) return BreakWith("send query");
  }
}

Result<Rows> PgConn::ReadResults(const Context& ctx) {
  ResultHandle last;
  ResultHandle failed;
  for (;;) {
    CVN_ASSIGN_OR_RETURN(const bool complete, TakeReady(last, failed));
    if (complete) break;
    if (!WaitSocket(ctx, POLLIN)) {
      if (failed) {
        Close();
        return TranslatePgError(failed.get(), "");
      }
      return BreakWith("read result");
    }
    if (ctx.Done()) return CancelAndClose(ctx);
    if (PQconsumeInput(conn_) == 0) {
      if (failed) {
        Error err = TranslatePgError(failed.get(), PQerrorMessage(conn_));
        Close();
        return err;
      }
      return BreakWith("read result");
    }
  }
  return outcome(std::move(last), failed);
}

Result<bool> PgConn::TakeReady(ResultHandle& last, ResultHandle& failed) {
  while (PQisBusy(conn_) == 0) {
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) return true;
    ResultHandle res = Own(r);
    switch (PQresultStatus(r)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (!failed) last = std::move(res);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        Close();
        return Error("run statement: COPY is not supported");
      default:  // fatal error, bad response
        if (!failed) failed = std::move(res);
        break;
    }
  }
  return false;
}

Result<Rows> PgConn::outcome(ResultHandle last, const ResultHandle& failed) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    Error err = failed ? TranslatePgError(failed.get(), PQerrorMessage(conn_))
                       : Error(OneLine(PQerrorMessage(conn_)));
    Close();
    return err;
  }
  if (failed) return TranslatePgError(failed.get(), PQerrorMessage(conn_));
  return Rows(std::move(last));
}

bool PgConn::CheckIdle() {
  if (conn_ == nullptr) return false;
  int fd = PQsocket(conn_);
  if (fd < 0 || PQstatus(conn_) != CONNECTION_OK) {
    Close();
    return false;
  }
  // An idle session receives nothing unasked: the server only writes to it when it is about to
  // end the session (the error that says why, then end of stream), and the end of stream may
  // still be on its way. Anything readable therefore retires the session.
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  if (r != 0) {
    Close();
    return false;
  }
  return true;
}

bool PgConn::Idle() const { return conn_ != nullptr && PQtransactionStatus(conn_) == PQTRANS_IDLE; }

}  // namespace cvn::store
