#pragma once
// The language catalogue snapshot "language-info.json" that the panel lists its languages from,
// and its refresh from the translator service. A failed refresh notes the failure in the
// snapshot, keeps the list of the last successful refresh, and passes the failure on.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/json.hpp"
#include "ztr_vellum/translator_gateway.hpp"

namespace ztr_vellum::language_catalog_cmds {

using platform::Json;
namespace fs = std::filesystem;

inline constexpr std::string_view LANGUAGE_INFO_FILE_NAME = "language-info.json";

// config_data_root() / "language-info.json", computed anew at every call.
fs::path default_language_info_path();

// Fetches the language catalogue, writes the snapshot to `output_path` (empty: the default
// place) and returns it. Failures are handled as by the model catalogue refresh. The settings
// file is never touched.
Json refresh_language_catalog(const fs::path& output_path = {});

namespace detail {

// The snapshot's language items, in the service's order.
Json _language_items(const translator_gateway::TranslatorLanguagesResult& result);

// The snapshot file routines, with the same behaviour as those of the model catalogue.
void _write_json_atomic(const fs::path& path, const Json& data);
std::optional<Json> _read_catalog(const fs::path& path);
void _write_error(const fs::path& path, std::string_view message);

}  // namespace detail

}  // namespace ztr_vellum::language_catalog_cmds
