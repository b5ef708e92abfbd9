#pragma once
// What the translator service reported about the characters of one run: the counts summed over
// the added results, and the model, quota multiplier and characters left as last reported.
#include <optional>
#include <string>

#include "ztr_vellum/translator_gateway.hpp"

namespace ztr_vellum::char_metrics {

struct CharMetrics {
  long long source_char_count = 0;
  long long billable_char_count = 0;
  std::string model;
  std::string quota_multiplier;
  std::optional<long long> available_chars;

  // Adds positive counts; takes a non-empty model or multiplier and any reported characters
  // left (0 included).
  void add(const translator_gateway::TranslatorApiResult& result);

  // The service's source count when it reported one, else `fallback`.
  long long source_count_or(long long fallback) const;
};

}  // namespace ztr_vellum::char_metrics
