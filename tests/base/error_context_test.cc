/*
 * Tests check two things in the error and context helpers. Wrapped errors keep their inner kind
 * and reason reachable through the chain. Cancellation and deadlines set on a context reach every
 * context derived from it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/context.h"
#include "base/error.h"

namespace tolvek {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrappingKeepsTheChainReachable) {
  const Error inner = Error::OfKind("not-found", "release not found");
  const Error reasoned = Error::WithReason("nonce_mismatch", "attest: nonce_mismatch: nonce differs");
  // Each Wrap puts its label and ": " before the inner message, and Is searches the whole chain.
  // No layer carries a reason, so Reason is empty.
  const Error wrapped = Error::Wrap("release store", Error::Wrap("jsonl", inner));
  EXPECT_EQ(wrapped.Message(), "release store: jsonl: release not found");
  EXPECT_TRUE(wrapped.Is("not-found"));
  EXPECT_FALSE(wrapped.Is("deadline"));
  EXPECT_FALSE(wrapped.Reason().has_value());

  // WrapText replaces the message outright but keeps the reasoned error as its cause. Reason and
  // FindWithReason find it through the chain, and Cause()->OwnReason reads it one level down.
  const Error text = Error::WrapText("verify evidence: attest: nonce_mismatch: nonce differs", reasoned);
  EXPECT_EQ(text.Reason(), "nonce_mismatch");
  ASSERT_NE(text.FindWithReason(), nullptr);
  EXPECT_EQ(text.FindWithReason()->Message(), reasoned.Message());
  EXPECT_EQ(text.Cause()->OwnReason(), "nonce_mismatch");
}

TEST(Context, CancellationAndDeadlinesReachChildren) {
  auto root = Context::Background();
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(root->Deadline().has_value());

  auto child = Context::WithTimeout(root, 1h);
  // The child ends after one hour and the grandchild after two.
  auto grandchild = Context::WithTimeout(child, 2h);
  EXPECT_FALSE(grandchild->Done());
  // The earlier deadline of the chain is the one in force.
  EXPECT_EQ(grandchild->Deadline(), child->Deadline());

  // Cancelling only the root is enough, and Reason returns a C string, hence EXPECT_STREQ.
  root->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_STREQ(grandchild->Reason(), "context canceled");

  // A negative timeout gives a context that is already done when created, with a reason distinct
  // from cancellation.
  auto expired = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(expired->Done());
  EXPECT_TRUE(expired->DeadlineExceeded());
  EXPECT_STREQ(expired->Reason(), "context deadline exceeded");
}

}  // namespace
}  // namespace tolvek
