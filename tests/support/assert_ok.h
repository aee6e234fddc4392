// ASSERT_OK(err) / EXPECT_OK(err): the Error `err` is empty. A failure prints the expression
// and the error's message:
//   ASSERT_OK(devices_->Create(*d));   // devices_->Create(*d): insert device: UNIQUE ...
// Only an Error is accepted (a bool or a Result does not compile); further text streams in as
// with any assertion: EXPECT_OK(err) << "node " << id;
#pragma once

#include <gtest/gtest.h>

#include "base/error.h"

namespace hubwarden::testing {

inline ::testing::AssertionResult AssertOk(const char* expr, const Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << ": " << err.Message();
}

}  // namespace hubwarden::testing

#define ASSERT_OK(err) ASSERT_PRED_FORMAT1(::hubwarden::testing::AssertOk, err)
#define EXPECT_OK(err) EXPECT_PRED_FORMAT1(::hubwarden::testing::AssertOk, err)
