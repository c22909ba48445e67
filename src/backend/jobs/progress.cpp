/*
 * Builds the one progress record shape; stage and label are cut to their character limits before
 * use.
 */
#include "backend/jobs/progress.hpp"

#include <algorithm>
#include <cmath>

#include "backend/util/text.hpp"

namespace veldra {

Json make_progress_record(std::string_view stage, std::string_view label, std::optional<double> done,
                          std::optional<double> total, std::string_view unit) {
    Json record{{"stage", first_chars(stage, kProgressStageChars)}, {"label", first_chars(label, kProgressLabelChars)}};
    // Numbers are added only when both are finite, done is not negative and total is positive.
    if (!done || !total || !std::isfinite(*done) || *done < 0 || !std::isfinite(*total) || *total <= 0) return record;
    record["completed"] = std::min(*done, *total);
    record["total"] = *total;
    // For example, done 150 and total 100 give completed 100 and percent 100; done 25 and total
    // 200 give 12.5.
    record["percent"] = std::clamp(*done * 100 / *total, 0.0, 100.0);
    record["unit"] = (unit == "seconds" || unit == "bytes") ? std::string(unit) : std::string("files");
    return record;
}

}  // namespace veldra
