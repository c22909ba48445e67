// The shipped engine page in a real headless Chromium: it attaches as the
// audio engine, plays generated audio and moves through the play queue.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "backend/store/library.hpp"
#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/http_client.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Path that is checked before anything starts. When it is missing, the test is skipped, except
// that it fails when the CI variable is set.
constexpr const char* kChromium = "/usr/bin/chromium";
// Length of each generated track in seconds. The checks below expect each track to reach a
// position of at least 1.0, so this must stay above one second.
constexpr double kSeconds = 1.5;

// Appends the low `bytes` bytes of value in little-endian order, lowest first, and drops any
// higher bits. For example, value 0x0124 with bytes 2 appends 0x24, then 0x01.
void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A 440 Hz sine as 16-bit PCM mono WAV.
std::string sine_wav(double seconds) {
    // With 22050 frames a second, kSeconds 1.5 gives 33075 frames. At two bytes per mono 16-bit
    // frame, that is 66150 data bytes.
    constexpr std::uint32_t rate = 22050;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    const std::uint32_t data_bytes = frames * 2;
    std::string out = "RIFF";
    // The RIFF size counts every byte after this field. The "WAVE" tag (4), the fmt chunk with its
    // header (24) and the data header (8) make 36, and the samples come on top.
    put_le(out, 36 + data_bytes, 4);
    out += "WAVEfmt ";
    // Length of the fmt chunk body, which is 16 bytes for plain PCM.
    put_le(out, 16, 4);
    put_le(out, 1, 2);         // PCM
    put_le(out, 1, 2);         // mono
    put_le(out, rate, 4);
    put_le(out, rate * 2, 4);  // bytes per second
    put_le(out, 2, 2);         // block align
    put_le(out, 16, 2);        // bits per sample
    out += "data";
    put_le(out, data_bytes, 4);
    // An amplitude of 0.5 keeps peaks near ±16383, well inside int16. A negative sample passes
    // through uint16 as its two's-complement bit pattern, and put_le writes that pattern low byte
    // first.
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double v = 0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / rate);
        put_le(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767)), 2);
    }
    return out;
}

// Headless Chromium in its own process group, killed with the group at the end.
class Chromium {
public:
    // Starts the browser on url with a profile in this object's own directory, so each run begins
    // with no saved browser state. The strings in args must stay alive until execv, because argv
    // points into them.
    explicit Chromium(const std::string& url) {
        const std::string profile = "--user-data-dir=" + (dir_ / "profile").string();
        std::vector<std::string> args = {kChromium,
                                         "--headless",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--autoplay-policy=no-user-gesture-required",
                                         profile,
                                         url};
        // Pointers into the buffers held by args. The trailing nullptr is the terminator that
        // execv needs.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Built before fork, so the child only uses a string that already exists.
        const std::string log = log_path().string();

        // Taken before fork so the child can compare it with getppid. If the parent ended before
        // prctl ran, the death signal would never arrive, and the child would then see a different
        // parent.
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        // Child branch. It puts itself in its own group, so the destructor can kill every process
        // the browser spawns. Exit code 127 marks a failed exec.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            // Stdin comes from /dev/null, and stdout and stderr go to the log file. Descriptors
            // from 3 up are then closed, so the browser inherits none of the test's sockets or
            // files.
            const int null_fd = ::open("/dev/null", O_RDONLY);
            const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(null_fd, 0);
            ::dup2(log_fd, 1);
            ::dup2(log_fd, 2);
            ::close_range(3, ~0U, 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);  // also from here, so the group exists before any kill
    }

    // The negative pid signals the whole process group, including the browser's helper processes.
    // waitpid then reaps the group leader.
    ~Chromium() {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    // Copying is disabled because two copies would kill and wait on the same group twice.
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    // Its output without the D-Bus complaints of a machine that has no bus.
    std::string log() const {
        // Uses the error_code overload so that a missing or unreadable directory makes the method
        // return an empty string rather than throw.
        std::error_code ec;
        if (!fs::exists(log_path(), ec)) return {};
        std::istringstream all(read_file(log_path()));
        std::string kept;
        // Keeps every line except those that contain ":ERROR:dbus/", and ends each kept line with
        // a newline.
        for (std::string line; std::getline(all, line);) {
            if (line.find(":ERROR:dbus/") == std::string::npos) kept += line + "\n";
        }
        return kept;
    }

private:
    // The log sits beside the profile, in the directory this object owns.
    fs::path log_path() const { return dir_ / "chromium.log"; }

    TempDir dir_;
    pid_t pid_ = -1;
};

// Time left until the deadline, clamped at zero. A deadline that has passed gives 0 ms rather than
// a negative wait.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Accepts a features object only if all six bands are numbers in [0, 1] and spectrum is an array
// of exactly 64 integers in 0..255. A missing key, a wrong type or any value out of range rejects
// it.
bool valid_features(const Json& features) {
    if (!features.is_object()) return false;
    for (const char* band : {"power", "bass", "lowMid", "mid", "vocal", "treble"}) {
        auto it = features.find(band);
        if (it == features.end() || !it->is_number() || it->get<double>() < 0 || it->get<double>() > 1) return false;
    }
    auto spectrum = features.find("spectrum");
    if (spectrum == features.end() || !spectrum->is_array() || spectrum->size() != 64) return false;
    return std::ranges::all_of(*spectrum, [](const Json& v) {
        return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255;
    });
}

// Saves two tracks, starts the backend, then starts the browser on the engine page. It waits for
// the page to attach, selects the first track, follows the clocks through both tracks, and finally
// checks the state and history.
TEST(Browser, EnginePagePlaysTheQueueInChromium) {
    if (!fs::exists(kChromium)) {
        if (std::getenv("CI")) FAIL() << kChromium << " is missing; scripts/deps.sh installs it";
        GTEST_SKIP() << kChromium << " is not installed";
    }

    // Two approved tracks, queued in this order by saving them.
    TempDir home;
    TempDir audio;
    const std::vector<std::string> ids = {"song-a", "song-b"};
    {
        const auto library = home / "library";
        fs::create_directories(library);
        // The store is opened inside the inner scope, so it goes out of scope before the backend
        // starts on the same home.
        auto db = open_library_store(library);
        ASSERT_TRUE(db) << db.error().message;
        for (const auto& id : ids) {
            const auto media = audio / (id + ".wav");
            write_file(media, sine_wav(kSeconds));
            ASSERT_TRUE(save_track(*db, Json{{"id", id},
                                              {"title", "Sine " + id},
                                              {"media", media.string()},
                                              {"approved", true},
                                              {"duration", kSeconds}}));
        }
    }

    RunningBackend backend({{"VELDRA_HOME", home.path().string()}});
    WsClient viewer(backend.port);
    // The first message is the initial state. The engine must not be connected yet, because no
    // browser has started.
    auto first = viewer.next();
    ASSERT_TRUE(first);
    ASSERT_EQ((*first)["queueIds"], Json(ids));
    ASSERT_EQ((*first)["engineConnected"], false);

    // The backend's engine key in the query is what lets the page attach as the engine.
    Chromium chromium("http://127.0.0.1:" + std::to_string(backend.port) + "/engine.html?key=" + backend.engine_key);
    // gtest streams a message only when an assertion fails, so both logs are read only in that
    // case.
    const auto diagnostics = [&] {
        return "\n--- backend stderr ---\n" + backend.process->stderr_text() + "\n--- chromium ---\n" + chromium.log();
    };

    // The page attaches as the engine.
    bool attached = false;
    // Reads only state messages, for up to 20 s in total. It stops early when one reports
    // engineConnected, or when a read yields nothing before the deadline.
    for (auto deadline = Clock::now() + std::chrono::seconds(20); !attached && left_until(deadline).count() > 0;) {
        auto state = viewer.next_of("state", left_until(deadline));
        if (!state) break;
        attached = (*state)["engineConnected"] == true;
    }
    ASSERT_TRUE(attached) << diagnostics();
    // While the page holds the engine slot, a second connection with the same key is refused with
    // 409.
    EXPECT_EQ(ws_refusal_status(backend.port, "key=" + backend.engine_key), 409);

    auto select = api_post(backend.port, "/api/playback", {{"action", "select"}, {"id", ids[0]}});
    ASSERT_EQ(select.status, 200) << select.body << diagnostics();

    // The first track plays to its end, then the backend loads the next queued one.
    std::vector<double> positions;
    bool features_seen = false;
    bool advanced = false;
    // Any message whose playback names the second track ends the loop. Only clock messages for the
    // first track add positions. Features count only while playback is not paused, and `|=` keeps
    // the flag once any clock carried valid ones.
    for (auto deadline = Clock::now() + std::chrono::seconds(20); !advanced && left_until(deadline).count() > 0;) {
        auto message = viewer.next(left_until(deadline));
        if (!message) break;
        Json playback = (*message)["playback"];
        if (playback["trackId"] == ids[1]) advanced = true;
        if ((*message)["type"] != "clock" || playback["trackId"] != ids[0]) continue;
        positions.push_back(playback["position"].get<double>());
        if (!playback["paused"].get<bool>()) features_seen |= valid_features(playback["features"]);
    }
    ASSERT_TRUE(advanced) << diagnostics();
    ASSERT_FALSE(positions.empty()) << diagnostics();
    // The highest position must exceed the first one, which shows that playback time moved.
    EXPECT_GT(std::ranges::max(positions), positions.front());
    // The 1.0 threshold sits below kSeconds (1.5), so a last clock sent slightly before the exact
    // end still passes.
    EXPECT_GE(std::ranges::max(positions), 1.0) << "the first track did not play to its end";
    EXPECT_TRUE(features_seen) << "no clock carried the analyser's features" << diagnostics();

    // The second track ends too; as the last queued track it stays current.
    bool second_ended = false;
    // Waits up to 10 s for a clock that shows the second track paused at 1.0 s or later, meaning
    // it ended.
    for (auto deadline = Clock::now() + std::chrono::seconds(10); !second_ended && left_until(deadline).count() > 0;) {
        auto clock = viewer.next_of("clock", left_until(deadline));
        if (!clock) break;
        Json playback = (*clock)["playback"];
        second_ended = playback["trackId"] == ids[1] && playback["paused"] == true &&
                       playback["position"].get<double>() >= 1.0;
    }
    ASSERT_TRUE(second_ended) << diagnostics();
    // For one more second, every message must still name the second track. The backend must
    // neither wrap around to the first track nor clear the current one.
    for (auto deadline = Clock::now() + std::chrono::seconds(1); left_until(deadline).count() > 0;) {
        auto message = viewer.next(left_until(deadline));
        if (!message) break;
        EXPECT_EQ((*message)["playback"]["trackId"], ids[1]);
    }
    auto state = api_get(backend.port, "/api/state").json();
    EXPECT_EQ(state["playback"]["trackId"], ids[1]);
    // History lists the newest entry first, so the second track comes before the first.
    ASSERT_EQ(state["history"].size(), 2u);
    EXPECT_EQ(state["history"][0]["id"], ids[1]);
    EXPECT_EQ(state["history"][1]["id"], ids[0]);

    // stop returns the backend's exit code, and 0 means it shut down cleanly.
    EXPECT_EQ(backend.stop(), 0) << diagnostics();
}

}  // namespace
}  // namespace veldra::test
