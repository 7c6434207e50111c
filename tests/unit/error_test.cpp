/*
 * Checks the text of call errors, and the macros that hand a failed result to the caller. The
 * small functions half, quarter and check_even exist only to send values and errors through those
 * macros.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace zelkor {
namespace {

const std::error_code kDenied = std::make_error_code(std::errc::permission_denied);

TEST(CallError, NamesTheCallItsArgumentsAndTheReason) {
  // The system's wording differs between platforms, so it is taken from a real message: "x: " is
  // three characters, and the rest is the reason.
  const std::string reason = make_system_error("x", kDenied).message.substr(3);
  ASSERT_FALSE(reason.empty());
  const struct {
    Error error;
    std::string message;
  } cases[] = {
      {make_call_error("rename", {"a", "b"}, kDenied), "rename(a, b): " + reason},
      {make_call_error("open", {"c:/zelkor/cache/x_"}, kDenied),
       "open(c:/zelkor/cache/x_): " + reason},
      {make_call_error("sync", {}, kDenied), "sync(): " + reason},
      {make_call_error("open", {""}, kDenied), "open(): " + reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message, c.message);
  }
}

Result<int> half(int n) {
  if (n % 2 != 0) return fail("odd " + std::to_string(n));
  return n / 2;
}

// Passes the first error on unchanged and goes on with the value otherwise.
Result<int> quarter(int n) {
  // On an error the macro returns from quarter: for 6, half gives 3, and the second call then
  // fails with "odd 3".
  const int h = ZK_TRY(half(n));
  return ZK_TRY(half(h));
}

Result<void> check_even(int n) {
  ZK_TRY_VOID(half(n));
  return {};
}

TEST(Try, PassesTheErrorOnOrYieldsTheValue) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message, "odd 3");
  EXPECT_EQ(quarter(5).error().message, "odd 5");
  EXPECT_TRUE(check_even(4));
  EXPECT_EQ(check_even(3).error().message, "odd 3");
}

}  // namespace
}  // namespace zelkor
