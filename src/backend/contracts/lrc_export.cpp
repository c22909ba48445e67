/*
 * Writes timed rows out as LRC text, one tag line per row. Each time is shifted by the offset, and
 * the shifted list must pass the timed-row check with no upper bound. Every tag then uses two
 * decimals if all times are whole hundredths, and three otherwise.
 */
#include "backend/contracts/lrc_export.hpp"

#include <cmath>
#include <limits>

#include "backend/contracts/cues.hpp"
#include "backend/contracts/lyrics.hpp"

namespace veldra {

Result<std::string> export_lrc(const JsonList& rows, double offset_seconds) {
    JsonList shifted;
    shifted.reserve(rows.size());
    for (const auto& row : rows) {
        if (!row.is_object()) return fail("Mốc không hợp lệ.");
        auto time = row.find("time");
        if (time == row.end() || !time->is_number()) return fail("Mốc không hợp lệ.");
        // A sum that is not finite becomes null, so `validate_timed_rows` refuses that row.
        const double t = time->get<double>() + offset_seconds;
        // Only "time" is read by the check below when there is no reference.
        shifted.push_back(Json{{"time", std::isfinite(t) ? Json(t) : Json(nullptr)}});
    }
    // This refuses an empty list, a negative shifted time and any time smaller than the one before
    // it.
    VD_TRY(validate_timed_rows(shifted, std::numeric_limits<double>::infinity(), nullptr));

    // One odd time switches every tag to three decimals. For example, 12.34 and 5.1 keep two,
    // while adding 7.345 makes all three use three.
    bool hundredths = true;
    for (const auto& row : shifted) {
        const double scaled = row["time"].get<double>() * 100;
        if (std::fabs(scaled - std::round(scaled)) > 1e-7) {
            hundredths = false;
            break;
        }
    }
    const int decimals = hundredths ? 2 : 3;
    const double scale = hundredths ? 100 : 1000;

    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double t = shifted[i]["time"].get<double>();
        // A tag holds at most 2^64 - 1 units; a larger time would be written
        // as a different one.
        if (std::round(t * scale) >= 18446744073709551616.0) {
            return fail("Mốc dòng " + std::to_string(i + 1) + " không hợp lệ hoặc sai thứ tự.");
        }
        out += format_lrc_tag(t, decimals);
        auto text = rows[i].find("text");
        // A row with a missing or non-string text writes the tag alone on its line.
        if (text != rows[i].end() && text->is_string()) out += text->get_ref<const std::string&>();
        out += '\n';
    }
    return out;
}

}  // namespace veldra
