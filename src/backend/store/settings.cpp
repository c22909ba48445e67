#include "backend/store/settings.hpp"

#include "backend/store/library.hpp"

namespace veldra {

Json default_settings() {
    // Integer literals keep the numbers integers: they serialise as 1 and 0, not 1.0.
    return Json{
        {"preset", "emo"},
        {"uiLanguage", "vi"},
        {"aiDevice", "auto"},
        {"mode", "classic"},
        {"design", "folia-classic"},
        {"fontScale", 1},
        {"offset", 0},
        {"opacity", 1},
        {"transparent", true},
        {"showTitle", false},
        {"background", "common"},
        {"font", "RaVo Sans"},
        {"color", "#f4f1e8"},
        {"accent", "#f5c85b"},
        {"motion", "normal"},
    };
}

Result<Json> load_settings(Database& db) {
    Json settings = default_settings();
    auto row = load_settings_row(db);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return settings;
    auto stored = parse_json(**row);
    if (!stored) return fail(std::move(stored.error()));
    // A stored value that is not an object leaves the defaults standing.
    merge_json_object(settings, *stored);
    return settings;
}

}  // namespace veldra
