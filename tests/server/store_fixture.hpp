// SPDX-License-Identifier: Apache-2.0
// A fresh database, and a Store on it, of the back-end that names the
// test's parameter ("sqlite", "postgres").
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backends.hpp"
#include "storage.hpp"

class DatabaseOnBackend : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    be_ = backend(GetParam());
    ASSERT_NE(be_, nullptr);
    ASSERT_EQ(be_->unavailable(), "");
    db_ = be_->freshDatabase();
  }

  Backend* be_ = nullptr;
  std::string db_;
};

class StoreOnBackend : public DatabaseOnBackend {
 protected:
  void SetUp() override {
    DatabaseOnBackend::SetUp();
    if (HasFatalFailure()) return;
    auto s = openStore(db_, 2);
    ASSERT_FALSE(s.err) << s.err.message();
    store_ = std::move(s.value);
  }

  std::unique_ptr<Store> store_;
};
