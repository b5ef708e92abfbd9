/*
 * Checks how character counts from successive translation results are summed into one record.
 * Counts add up, while model, multiplier and remaining characters keep the last value that was
 * reported. The tests feed hand-made results through one helper and read the public fields after
 * each step.
 */
#include "ztr_vellum/char_metrics.hpp"

#include <gtest/gtest.h>

#include <limits>

using ztr_vellum::char_metrics::CharMetrics;
using ztr_vellum::translator_gateway::TranslatorApiResult;

namespace {

TranslatorApiResult reported(long long source, long long billable, std::string model,
                             std::string multiplier, std::optional<long long> left) {
  TranslatorApiResult r;
  r.source_char_count = source;
  r.billable_char_count = billable;
  r.model = std::move(model);
  r.quota_multiplier = std::move(multiplier);
  r.available_chars = left;
  return r;
}

TEST(CharMetrics, NewRecordFallsBackToTheDriversCount) {
  const CharMetrics m;
  EXPECT_EQ(m.source_char_count, 0);
  EXPECT_EQ(m.billable_char_count, 0);
  EXPECT_EQ(m.model, "");
  EXPECT_EQ(m.quota_multiplier, "");
  EXPECT_FALSE(m.available_chars.has_value());
  // With no source characters counted, the caller's own count is returned; once the sum is
  // positive, the sum is returned instead.
  EXPECT_EQ(m.source_count_or(57), 57);
}

TEST(CharMetrics, SumsCountsAndKeepsLastReportedValues) {
  CharMetrics m;
  m.add(reported(120, 240, "m1", "2", 900));
  EXPECT_EQ(m.source_char_count, 120);
  EXPECT_EQ(m.billable_char_count, 240);
  EXPECT_EQ(m.model, "m1");
  EXPECT_EQ(m.quota_multiplier, "2");
  EXPECT_EQ(m.available_chars, 900);
  EXPECT_EQ(m.source_count_or(57), 120);

  // 120 + 10 gives 130. The zero, the empty texts and the missing balance report nothing, so
  // earlier values stay.
  m.add(reported(10, 0, "", "", std::nullopt));
  EXPECT_EQ(m.source_char_count, 130);
  EXPECT_EQ(m.billable_char_count, 240);
  EXPECT_EQ(m.model, "m1");
  EXPECT_EQ(m.quota_multiplier, "2");
  EXPECT_EQ(m.available_chars, 900);

  m.add(reported(0, 0, "  ", " ", 0));  // blanks are values; 0 characters left is a report
  EXPECT_EQ(m.model, "  ");
  EXPECT_EQ(m.quota_multiplier, " ");
  EXPECT_EQ(m.available_chars, 0);
  m.add(reported(0, 0, "", "", std::nullopt));
  EXPECT_EQ(m.available_chars, 0);
}

TEST(CharMetrics, NegativeAndEmptyResultsChangeNothing) {
  CharMetrics m;
  // Negative counts are ignored rather than subtracted, so the sums stay at 0 and the fallback
  // still applies.
  m.add(reported(-5, -7, "", "", std::nullopt));
  m.add(TranslatorApiResult{});
  EXPECT_EQ(m.source_char_count, 0);
  EXPECT_EQ(m.billable_char_count, 0);
  EXPECT_FALSE(m.available_chars.has_value());
  EXPECT_EQ(m.source_count_or(33), 33);
}

TEST(CharMetrics, HugeCountsSaturate) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  CharMetrics m;
  // A plain sum would overflow a signed 64-bit integer, which is undefined behaviour, so the total
  // has to stop at the maximum.
  m.add(reported(kMax, kMax, "", "", std::nullopt));
  m.add(reported(kMax, 1, "", "", std::nullopt));
  EXPECT_EQ(m.source_char_count, kMax);
  EXPECT_EQ(m.billable_char_count, kMax);
}

}  // namespace
