// Times the lyric pipeline on one large track: parse the pasted LRC, validate
// the review cues, merge an engine result into them and export the LRC file.
// Prints the median of each step over repeated runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "backend/contracts/cues.hpp"
#include "backend/contracts/lrc_export.hpp"
#include "backend/contracts/lyrics.hpp"
#include "backend/contracts/merge.hpp"

namespace {

using namespace veldra;

// The fixture has kMaxLyricRows lyric lines, one per row, so every step below works on that many
// cues.
constexpr std::size_t kRows = kMaxLyricRows;

// Each lyric line is 4 to 10 of these words joined by single spaces, and many of the words hold
// multi-byte UTF-8 characters.
const char* const kWords[] = {
    "em",   "anh",   "ơi",    "người", "yêu",   "nhớ",   "thương", "mùa",   "thu",    "Hà",    "Nội",
    "phố",  "đêm",   "trăng", "sông",  "nước",  "lời",   "ru",     "hoa",   "sữa",    "gió",   "mưa",
    "về",   "đâu",   "những", "chiều", "vàng",  "nắng",  "xa",     "xôi",   "bước",   "chân",  "lặng",
    "thầm", "giấc",  "mơ",    "biển",  "xanh",  "quê",   "hương",  "mẹ",    "trái",   "tim",   "đường",
    "cũ",   "còn",   "đây",   "mãi",   "một",   "mình",  "ngày",   "tháng", "năm",    "tiếng", "hát",
};

// The pasted LRC text, the track length in seconds, a track object holding that LRC with one cue
// per row, and an engine result with one row per cue.
struct Fixture {
    std::string lrc;
    double duration = 0;
    Json track;
    Json engine_result;
};

// The fixed seed 2024 makes every run build the same lines and times, so timings from separate
// runs work on identical input.
Fixture build_fixture() {
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> word(0, static_cast<int>(std::size(kWords)) - 1);
    std::uniform_int_distribution<int> length(4, 10);
    std::uniform_int_distribution<int> gap(150, 520);  // hundredths of a second

    Fixture f;
    f.lrc = "[ti:Liên khúc mùa thu]\r\n[ar:Nhiều ca sĩ]\r\n[al:Tuyển tập]\r\n[by:veldra]\r\n";
    std::vector<double> times;
    std::vector<std::string> texts;
    // Times are kept as whole hundredths so the running total never gathers float rounding: 1200
    // gives a first line at 12.00 s, and a gap of 300 puts the next at 15.00 s.
    std::int64_t hundredths = 1200;
    for (std::size_t i = 0; i < kRows; ++i) {
        std::string text;
        const int n = length(rng);
        for (int w = 0; w < n; ++w) {
            if (w) text += ' ';
            text += kWords[word(rng)];
        }
        const double t = static_cast<double>(hundredths) / 100;
        // Each lyric line is its time tag followed by the text and ends in CRLF, like the four
        // header tags above.
        f.lrc += format_lrc_tag(t, 2) + text + "\r\n";
        times.push_back(t);
        texts.push_back(std::move(text));
        hundredths += gap(rng);
    }
    // The length is 10 s past the time the next line would have started, so every cue time lies
    // below it.
    f.duration = static_cast<double>(hundredths) / 100 + 10;

    // Every 40th cue locked by the reviewer at its own time; the rest come
    // from an earlier run.
    JsonList cues;
    JsonList engine_rows;
    for (std::size_t i = 0; i < kRows; ++i) {
        // Cues 0, 40, 80 and so on are marked reviewed; their ids are 1-based, so these carry ids
        // "1", "41", "81".
        const bool locked = i % 40 == 0;
        cues.push_back(Json{{"id", std::to_string(i + 1)},
                            {"text", texts[i]},
                            {"time", times[i]},
                            {"state", "present"},
                            {"reviewed", locked}});
        // Each engine row has its cue's index and text but proposes a time 0.04 s later, for
        // example 12.04 for the cue at 12.00.
        engine_rows.push_back(Json{{"index", i},
                                   {"text", texts[i]},
                                   {"state", "present"},
                                   {"proposed_time", times[i] + 0.04},
                                   {"timing_tier", "estimated"},
                                   {"confidence", 0.87},
                                   {"status", "aligned"}});
    }
    f.track = Json{{"originalLrc", f.lrc}, {"cues", cues}, {"approved", false}, {"duration", f.duration}};
    f.engine_result = Json{{"rows", engine_rows}, {"duration", f.duration}, {"engine", "bench"}, {"omitted", Json::array()}};
    return f;
}

// One untimed warm-up call, then `runs` timed calls. The sorted sample at index size/2 is the
// middle one for an odd count (index 15 of 31) and the upper of the two middle ones for an even
// count.
template <class F>
double median_ms(int runs, F&& step) {
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(runs));
    step();  // warm-up
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        step();
        const auto end = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Ends the whole process with status 1 after naming the step that failed.
[[noreturn]] void die(const char* step, const std::string& message) {
    std::fprintf(stderr, "%s failed: %s\n", step, message.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // The first argument sets the run count, 31 by default. atoi gives 0 for text that is not a
    // number, and max then raises that to 1.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
    const Fixture f = build_fixture();

    // One checked pass first, so the timed steps are known to succeed.
    auto rows = parse_lyrics(f.lrc);
    if (!rows) die("parse_lyrics", rows.error().message);
    // The cues are taken once from the track, outside the timed steps, and the validate step
    // reuses them.
    const JsonList cues = normalise_cues(f.track);
    if (auto ok = validate_review_cues(cues, *rows, f.duration, false); !ok) die("validate_review_cues", ok.error().message);
    auto merged = merge_engine_result(f.track, f.engine_result);
    if (!merged) die("merge_engine_result", merged.error().message);
    auto file = export_lrc(merged->final_cues, 0.25);
    if (!file) die("export_lrc", file.error().message);

    // Each timed call adds something from its result to `sink`, which is printed at the end, so
    // the results are used and the calls cannot be dropped as dead work.
    std::size_t sink = 0;
    // These lambdas dereference results without checking them. They rely on the checked pass
    // above, which ran the same calls on the same inputs.
    const double parse = median_ms(runs, [&] { sink += parse_lyrics(f.lrc)->size(); });
    const double validate = median_ms(runs, [&] { sink += validate_review_cues(cues, *rows, f.duration, false).has_value(); });
    const double merge = median_ms(runs, [&] { sink += merge_engine_result(f.track, f.engine_result)->final_cues.size(); });
    // Export times the merge result from the checked pass, not one from the timed merge runs.
    const double exported = median_ms(runs, [&] { sink += export_lrc(merged->final_cues, 0.25)->size(); });

    // The row count printed is the parser's count, not kRows.
    std::printf("contracts_bench: %zu rows, %zu bytes of LRC, median of %d runs\n", rows->size(), f.lrc.size(), runs);
    std::printf("  parse_lyrics          %9.3f ms\n", parse);
    std::printf("  validate_review_cues  %9.3f ms\n", validate);
    std::printf("  merge_engine_result   %9.3f ms\n", merge);
    std::printf("  export_lrc            %9.3f ms\n", exported);
    std::printf("  (checksum %zu)\n", sink);
    return 0;
}
