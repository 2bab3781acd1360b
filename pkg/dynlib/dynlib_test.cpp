#include "pkg/dynlib/dynlib.h"

#include <gtest/gtest.h>

namespace zeltra::dynlib {
namespace {

// libm is part of the C library's installation, so it is on every machine
// the suite runs on.
constexpr const char* kLibm = "libm.so.6";

TEST(DynlibTest, OpensTheFirstNameThatLoadsAndCallsItsFunction) {
  Library lib({"libzeltra-no-such-library.so.1", kLibm});
  ASSERT_FALSE(lib.Open());
  EXPECT_EQ(lib.Name(), kLibm);
  double (*cube_root)(double) = nullptr;
  ASSERT_FALSE(lib.Bind("cbrt", cube_root));
  ASSERT_NE(cube_root, nullptr);
  EXPECT_DOUBLE_EQ(cube_root(27.0), 3.0);
}

TEST(DynlibTest, ReportsTheLibraryThatCouldNotBeLoaded) {
  Library lib({"libzeltra-no-such-library.so.1"});
  Error err = lib.Open();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("dynlib: cannot load libzeltra-no-such-library.so.1: "), std::string::npos)
      << err.Message();
  // The outcome is kept: a second call does not try again, and reports the same.
  EXPECT_EQ(lib.Open().Message(), err.Message());
  int (*fn)() = nullptr;
  EXPECT_TRUE(lib.Bind("anything", fn));
  EXPECT_EQ(fn, nullptr);
}

TEST(DynlibTest, ReportsAMissingSymbol) {
  Library lib({kLibm});
  ASSERT_FALSE(lib.Open());
  void (*fn)() = nullptr;
  Error err = lib.Bind("zeltra_no_such_function", fn);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "dynlib: libm.so.6: no symbol zeltra_no_such_function");
  EXPECT_EQ(fn, nullptr);
}

TEST(DynlibTest, NoNamesIsAnError) {
  Library lib({});
  Error err = lib.Open();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "dynlib: no library name given");
}

}  // namespace
}  // namespace zeltra::dynlib
