// Connection strings: turning the configured text into pool settings, and naming the database in
// messages without its credentials.
//
// Accepted forms are libpq's: a "postgres://" or "postgresql://" URL, or keyword=value pairs
// ("host=db port=5432 dbname=cvn"). On top of what libpq reads, the string may carry pool
// settings, removed before libpq sees it:
//   pool_max_conns            sessions at most (at least 1)
//   pool_min_conns            idle sessions kept open despite pool_max_conn_idle_time
//   pool_max_conn_lifetime    a session older than this is closed when next checked out
//   pool_max_conn_lifetime_jitter   a random extra lifetime of up to this much per session
//   pool_max_conn_idle_time   a session idle longer than this is closed when next checked out
//   pool_health_check_period  accepted for compatibility; every check-out already checks the
//                             session, so there is no periodic check to tune
// (durations as base/duration.h parses them: "30m", "1h30m", "90s"). Any other parameter that libpq
// does not know is sent to the server as a run-time parameter (through libpq's "options", "-c
// name=value"), so that a setting such as search_path or statement_timeout can be given in the
// string.
//
// Every session is opened with client_encoding UTF8 and DateStyle ISO, which the value decoders
// rely on.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/store/pool.h"

namespace cvn::store {

// The pool settings of `dsn`. The error never repeats any part of the string (it may hold a
// password): its text is "invalid connection string".
Result<PoolConfig> ParseConfig(std::string_view dsn);

// The database's location for messages: for a URL with a host, the host (with its port when
// given) followed by "/" and the database name when there is one; "the configured database"
// for anything else. User name, password and query never appear.
std::string Redact(std::string_view dsn);

}  // namespace cvn::store
