#pragma once
// The model catalogue snapshot "model-info.json" that the panel lists its models from: its
// refresh from the translator service, and the saving of the model picked in the panel after
// checking it against the snapshot. A failed refresh notes the failure in the snapshot, keeps
// the lists of the last successful refresh, and passes the failure on.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "ztr_vellum/translator_gateway.hpp"

namespace ztr_vellum::model_catalog_cmds {

using platform::Json;
namespace fs = std::filesystem;

inline constexpr std::string_view MODEL_INFO_FILE_NAME = "model-info.json";

// config_data_root() / "model-info.json", computed anew at every call.
fs::path default_model_info_path();

// Fetches the model catalogue, clears a saved selection that the service no longer offers
// (which also forgets the confirmed high-cost model), writes the snapshot to `output_path`
// (empty: the default place) and returns it. Any failure after the target is known writes the
// error form first and is then passed on unchanged; a failure of that write is passed on in its
// place.
Json refresh_model_catalog(const fs::path& output_path = {});

// Saves `model` trimmed as the selection after checking a non-empty alias against the snapshot
// at `catalog_path` (empty: the default place); an alias it does not list is refused with
// platform::InvalidValueError "模型不在当前可用模型列表中：<alias>" and nothing is saved. The empty
// alias (the service's default model) needs no snapshot. Returns the snapshot (or an empty one)
// with "selected_model" set; the snapshot file is not written.
Json set_model_selection(std::string_view model, const fs::path& catalog_path = {});

namespace detail {

// The snapshot's model items, in the service's order, nothing trimmed.
Json _model_items(const translator_gateway::TranslatorModelsResult& result);

// The trimmed, non-empty model names of a snapshot.
std::set<std::string> _catalog_models(const std::optional<Json>& catalog);

// Writes `data` in the snapshot file form to the path ("~" expanded, made absolute, links
// resolved) through "<name>.<pid>.tmp", creating the folder first.
void _write_json_atomic(const fs::path& path, const Json& data);

// The snapshot object at the path; nullopt when it is missing, cannot be read, is not valid
// JSON or not an object. Bytes that are not valid UTF-8 throw platform::DecodeError.
std::optional<Json> _read_catalog(const fs::path& path);

// Writes the error form: the previous snapshot at the (normalised) path with "schema_version" 1,
// "updated_at" now and "error" `message`, each in place or appended. A previous snapshot that
// exists but stays unreadable is left alone rather than replaced by one without its lists.
void _write_error(const fs::path& path, std::string_view message);

}  // namespace detail

}  // namespace ztr_vellum::model_catalog_cmds
