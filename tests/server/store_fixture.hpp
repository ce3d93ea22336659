// SPDX-License-Identifier: Apache-2.0
// A Store on a fresh database of the back-end that names the test's
// parameter ("sqlite", "postgres").
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backends.hpp"
#include "storage.hpp"

class StoreOnBackend : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    be_ = backend(GetParam());
    ASSERT_NE(be_, nullptr);
    ASSERT_EQ(be_->unavailable(), "");
    db_ = be_->freshDatabase();
    auto s = openStore(db_, 2);
    ASSERT_FALSE(s.err) << s.err.message();
    store_ = std::move(s.value);
  }

  Backend* be_ = nullptr;
  std::string db_;
  std::unique_ptr<Store> store_;
};
