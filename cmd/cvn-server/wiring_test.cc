#include "cmd/cvn-server/wiring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpapi/server.h"
#include "internal/httpserver/server.h"

namespace cvn::cmd {
namespace {

// The server record's own bindings build the table in both deployment modes, and a table that
// cannot be built ends start-up naming its handler and route, before the listener is bound: the
// address below is taken already, so a listener bound first would fail on the address instead.
TEST(StartHttpServerTest, RefusesATableWithAnUnboundHandler) {
  Components c;
  c.cfg.Addr = "127.0.0.1:0";
  Result<std::unique_ptr<httpserver::HttpServer>> serving =
      StartHttpServer(c, c.server.Bindings(), Context());
  ASSERT_TRUE(serving) << serving.error().Text();
  c.cfg.Addr = (*serving)->Addr();

  int sessions = 0;  // only its presence matters: the table is built, never served
  Components anonymous;
  anonymous.server.Sessions = reinterpret_cast<httpapi::HumanSessions*>(&sessions);
  anonymous.server.AdminGroup = "admins";
  ASSERT_TRUE(anonymous.server.CheckMode());
  anonymous.cfg.Addr = c.cfg.Addr;

  struct Case {
    const Components& components;
    const char* handler;
    const char* error;
  };
  const Case cases[] = {
      {c, "handleReady",
       R"(route table: handler "handleReady" of route "GET /readyz" is not bound)"},
      {anonymous, "handleMintSession",
       R"(route table: handler "handleMintSession" of route "POST /api/v1/verify/mint" is not bound)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.handler);
    httpapi::RouteBindings bindings = tc.components.server.Bindings();
    ASSERT_EQ(bindings.handlers.erase(tc.handler), 1u);
    Result<std::unique_ptr<httpserver::HttpServer>> refused =
        StartHttpServer(tc.components, bindings, Context());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), tc.error);
  }
  EXPECT_TRUE((*serving)->Shutdown(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace cvn::cmd
