#pragma once
// One fake backend and one process runtime for a whole test program, made before its first test: the code under
// test reads the backend's addresses from the environment once per process. A program registers it once
// (::testing::AddGlobalTestEnvironment) with the label of its credential key and any environment of its own;
// each test resets the fake.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "account/credential.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"

namespace brimlet::testing {

class FakeZephProgram : public ::testing::Environment {
 public:
  explicit FakeZephProgram(std::string key_label, std::function<void(const FakeZeph&)> more_environment = {})
      : key_label_(std::move(key_label)), more_environment_(std::move(more_environment)) {}

  void SetUp() override {
    rt::install_process_runtime(std::make_unique<rt::Runtime>(4));
    fake_ = std::make_unique<FakeZeph>();
    for (const auto& [name, value] : fake_->environment()) ::setenv(name.c_str(), value.c_str(), 1);
    if (more_environment_) more_environment_(*fake_);
    account::credential::testing::reset_key_for_tests(key_label_);
  }
  void TearDown() override { fake_.reset(); }

  FakeZeph& fake() { return *fake_; }

 private:
  std::string key_label_;
  std::function<void(const FakeZeph&)> more_environment_;
  std::unique_ptr<FakeZeph> fake_;
};

}  // namespace brimlet::testing
