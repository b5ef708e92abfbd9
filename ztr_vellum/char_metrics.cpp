#include "ztr_vellum/char_metrics.hpp"

#include <limits>

namespace ztr_vellum::char_metrics {

namespace {
// Sums of service counts saturate instead of wrapping.
void add_positive(long long& sum, long long count) {
  if (count <= 0) return;  // zero or negative counts never lower the sum
  constexpr long long kMax = std::numeric_limits<long long>::max();
  sum = sum > kMax - count ? kMax : sum + count;
}
}  // namespace

void CharMetrics::add(const translator_gateway::TranslatorApiResult& result) {
  add_positive(source_char_count, result.source_char_count);
  add_positive(billable_char_count, result.billable_char_count);
  if (!result.model.empty()) model = result.model;
  if (!result.quota_multiplier.empty()) quota_multiplier = result.quota_multiplier;
  if (result.available_chars) available_chars = result.available_chars;
}

long long CharMetrics::source_count_or(long long fallback) const {
  return source_char_count != 0 ? source_char_count : fallback;
}

}  // namespace ztr_vellum::char_metrics
