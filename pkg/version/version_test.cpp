/*
 * Checks that Get() returns strings of the expected shape, the current release number and the same
 * record on repeated calls.
 */
#include "pkg/version/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zeltra::version {
namespace {

using ::testing::MatchesRegex;

TEST(VersionTest, RecordHasTheDocumentedForms) {
  Info info = Get();
  EXPECT_THAT(info.Version, MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  // A checkout always has a commit; "unknown" only outside git.
  EXPECT_THAT(info.GitCommit, MatchesRegex("[0-9a-f]{9}|unknown"));
  EXPECT_THAT(info.BuildDate, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
}

// The fallback 0.0.0 in version.cpp fails here, so the build must define ZELTRA_VERSION, in step
// with this literal.
TEST(VersionTest, CarriesThisReleasesNumber) { EXPECT_EQ(Get().Version, "0.5.0"); }

TEST(VersionTest, StableAcrossCalls) {
  Info a = Get(), b = Get();
  EXPECT_EQ(a.Version, b.Version);
  EXPECT_EQ(a.GitCommit, b.GitCommit);
  EXPECT_EQ(a.BuildDate, b.BuildDate);
}

}  // namespace
}  // namespace zeltra::version
