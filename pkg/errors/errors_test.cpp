/*
 * Covers empty errors, wrapping, joining, payload lookup and the Result macros. One file-level
 * sentinel is wrapped in several tests to show that matching goes by identity and not by text.
 */
#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

namespace zeltra::errors {
namespace {

const Error kNotFound = Error::New("state: not found");

struct ExitInfo {
  int code;
};

TEST(Errors, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_TRUE(e.Causes().empty());
  EXPECT_FALSE(Wrap(e, "ctx"));
}

TEST(Errors, WrapBuildsChainAndKeepsIdentity) {
  Error w = Wrap(Wrap(kNotFound, "GetAgent"), "state");
  EXPECT_EQ(w.Message(), "state: GetAgent: state: not found");
  EXPECT_TRUE(w.Is(kNotFound));
  EXPECT_TRUE(Is(w, kNotFound));
  EXPECT_FALSE(w == kNotFound);
  // Each Unwrap takes off one Wrap, ending at the sentinel's own node, so the two handles compare
  // equal.
  EXPECT_EQ(w.Unwrap().Unwrap(), kNotFound);
  // A sentinel with the same text is a different error.
  EXPECT_FALSE(w.Is(Error::New("state: not found")));
}

TEST(Errors, JoinTextAndIdentity) {
  Error other = Error::New("b failed");
  Error j = Join({Error(), Wrap(kNotFound, "a"), Error(), other});
  EXPECT_EQ(j.Message(), "a: state: not found\nb failed");
  EXPECT_TRUE(j.Is(kNotFound));
  EXPECT_TRUE(j.Is(other));
  EXPECT_EQ(j.Causes().size(), 2u);
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(Errors, AsFindsPayloadThroughChain) {
  Error leaf = Error::WithPayload("exit status 3", ExitInfo{3});
  Error w = Wrap(Wrap(leaf, "run"), "cmd");
  const ExitInfo* info = As<ExitInfo>(w);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, 3);
  // Payload types are matched exactly, and a chain with no such payload gives null.
  EXPECT_EQ(As<int>(w), nullptr);
  EXPECT_EQ(As<ExitInfo>(kNotFound), nullptr);
}

TEST(Errors, LongChainDoesNotRecurse) {
  Error e = kNotFound;
  // Each pass adds a link, so both Is and the release of e at the end go through 200000 nodes.
  for (int i = 0; i < 200000; ++i) e = Error::WithCauses("x", {e});
  EXPECT_TRUE(e.Is(kNotFound));
}

Result<int> Half(int v) {
  if (v % 2) return Error::New("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  ZELTRA_ASSIGN_OR_RETURN(int h, Half(v));
  // Assigns to the h declared above; the macro's temporary is named by line, so two uses can share
  // a scope.
  ZELTRA_ASSIGN_OR_RETURN(h, Half(h));
  return h;
}

Error CheckEven(int v) {
  ZELTRA_TRY(Half(v));
  return {};
}

TEST(Result, ValueAndErrorPropagation) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) is 3, and the second Half fails on 3.
  Result<int> r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "odd");
  EXPECT_EQ(r.value_or(-1), -1);
  EXPECT_FALSE(CheckEven(4));
  EXPECT_EQ(CheckEven(5).Message(), "odd");
  Result<std::string> s = "text";
  EXPECT_EQ(s->size(), 4u);
}

}  // namespace
}  // namespace zeltra::errors
