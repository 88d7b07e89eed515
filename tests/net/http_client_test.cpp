// The libcurl client's limits, against the loopback stand-in of a remote server.
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/gateway_stub.hpp"
#include "support/loopback_server.hpp"

namespace quelt_test {
namespace {

namespace net = quelt_lib::net;

// A server that keeps sending a byte now and then passes every per-read limit; the overall
// limit ends it.
TEST(HttpLimits, ATricklingReplyEndsAtTheOverallLimit) {
  GatewayStub gateway;
  gateway.on_target("/slow", [](LoopbackServer& s) { s.trickle(std::chrono::milliseconds(50)); });
  net::HttpExchange request;
  request.url = gateway.base() + "/slow";
  const auto start = std::chrono::steady_clock::now();
  net::HttpOutcome outcome = net::http_exchange(
      // The per-read limit lies beyond the overall one, so a stub slowed by a loaded machine still ends
      // by the overall limit.
      request, {std::chrono::milliseconds(1500), std::chrono::milliseconds(5000), std::chrono::milliseconds(1500)});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome.failure, net::HttpFailure::Transport);
  EXPECT_NE(outcome.error.find("timed out"), std::string::npos) << outcome.error;
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
}

}  // namespace
}  // namespace quelt_test
