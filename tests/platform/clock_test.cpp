/*
 * Checks that the local timestamp is date, T and time to the second, without zone or fraction, and
 * that epoch seconds stay close to std::time.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace p = ztr_vellum::platform;

TEST(Clock, LocalTimestampAndEpochSeconds) {
  std::string stamp = p::local_timestamp();
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})"))) << stamp;
  double before = static_cast<double>(std::time(nullptr));
  double now = p::now_epoch_seconds();
  EXPECT_GE(now, before - 1.0);
  EXPECT_LE(now, before + 5.0);
}
