// bt_fixture.h — the common ground of the database API tests: each test in a
// fresh scratch directory with the initial name settings, and afterwards
// every database and file the test left open closed again, so that one
// test's failure cannot leak into the next through the process-wide tables.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "isam/bt.h"
#include "isam/bt_internal.h"
#include "isam/lio.h"
#include "isam/sysio.h"
#include "test_support.h"

namespace isam {

class BtScratch : public ::testing::Test {
 protected:
  void SetUp() override {
    btDataExt = ".dt";
    btIndexExt = ".nx";
  }
  void TearDown() override {
    sysio::writeHook = nullptr;
    for (int p = 0; p < kMaxDatabases; ++p)
      if (fsys[p].inUse) btClose(int16_t(p + 1));
    for (int s = 0; s < kMaxFiles; ++s)  // left open by a failed close
      if (lioHeaderOf(int16_t(s)) != nullptr) lioClose(int16_t(s));
  }

 private:
  testsupport::ScratchDir scratch_;
};

}  // namespace isam
