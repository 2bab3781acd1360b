// A test fixture with a test control plane of its own: started before
// every test, stopped after it.
//
//   class AuditE2E : public testcontrolplane::ServerTest {};
//   TEST_F(AuditE2E, List) { cp->Respond(...); ... cp->address() ... }
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/controlplane/controlplane.h"

namespace zeltra::testcontrolplane {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    cp = std::move(*s);
  }

  std::unique_ptr<Server> cp;
};

}  // namespace zeltra::testcontrolplane
