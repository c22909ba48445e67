// The AI manager's record of the delivery, the installed pack and progress.
#include <gtest/gtest.h>

#include <map>

#include "backend/ai/ai_manager.hpp"
#include "backend/util/files.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// A digest is written as 64 hex characters, the length of a SHA-256 in hex. The delivery record
// names these two, and an installed record must repeat them to be accepted (see the "another core"
// case).
const std::string kCore(64, 'c');
const std::string kModel(64, 'd');

// A delivery for `revision` with "core" and "model" archives of 10 bytes each and no url, enough
// for the checks that read only the revision and the digests.
Json delivery_record(const std::string& revision = "r1") {
    return Json{{"revision", revision},
                {"artifacts", {{"core", {{"bytes", 10}, {"sha256", kCore}}}, {"model", {{"bytes", 10}, {"sha256", kModel}}}}}};
}

// Each Pack has its own temporary folder, so one case's files cannot be seen by the next.
struct Pack {
    TempDir dir;
    AiManager manager{dir / "runtime", dir / "library" / "ai", dir / "library" / "worker"};

    // A pack folder for `revision` with its record, interpreter and worker.
    fs::path install(const Json& record, const std::string& revision = "r1") {
        // Writes the three things whose absence the cases below turn into a refusal: the record,
        // the interpreter and the worker script. The returned folder lets a case remove or replace
        // one of them.
        const auto folder = manager.ai_root() / revision;
        write_file(folder / "installed.json", record.dump());
        write_file(folder / kAiInterpreter, "#!/bin/sh\n");
        write_file(folder / "engine/ai/portable_worker.py", "");
        return folder;
    }
    // Puts the delivery file under "runtime", where the start-up tests below have
    // `load_ai_delivery` find it.
    void ship(const std::string& delivery_text) { write_file(dir / "runtime" / "ai-delivery.json", delivery_text); }
};

// Repeats the delivery's digests for revision "r1". The "cpu" entry's device comes back as the
// status's "device" in the start-up test.
Json installed_record() { return Json{{"core", kCore}, {"model", kModel}, {"revision", "r1"}, {"cpu", {{"device", "cpu"}}}}; }

TEST(InstalledAiPack, IsAcceptedOnlyWhenItMatchesTheDelivery) {
    struct Case {
        const char* name;
        std::function<void(Pack&)> prepare;
        Json delivery;
        // An empty error means the pack is accepted. Otherwise it is the exact message expected.
        std::string error;  // "" when accepted
    };
    // The revision cases install nothing yet get the invalid-revision message, not the
    // needs-update one. The revision is judged before any folder is read. "81 characters" uses
    // only lowercase letters, so its refusal comes from length alone.
    const std::vector<Case> cases = {
        {"matching", [](Pack& p) { p.install(installed_record()); }, delivery_record(), ""},
        {"upper-case revision", [](Pack&) {}, delivery_record("R1"), "Phiên bản AI không hợp lệ."},
        {"underscore", [](Pack&) {}, delivery_record("r_1"), "Phiên bản AI không hợp lệ."},
        {"empty revision", [](Pack&) {}, delivery_record(""), "Phiên bản AI không hợp lệ."},
        {"81 characters", [](Pack&) {}, delivery_record(std::string(81, 'a')), "Phiên bản AI không hợp lệ."},
        {"revision not text", [](Pack&) {}, Json{{"revision", 1}}, "Phiên bản AI không hợp lệ."},
        {"another core",
         [](Pack& p) {
             auto record = installed_record();
             record["core"] = std::string(64, 'e');
             p.install(record);
         },
         delivery_record(), "Bộ AI cần cập nhật."},
        {"no interpreter",
         [](Pack& p) { fs::remove(p.install(installed_record()) / kAiInterpreter); },
         delivery_record(), "Bộ AI cần cập nhật."},
        {"a folder where the worker goes",
         [](Pack& p) {
             const auto folder = p.install(installed_record());
             fs::remove(folder / "engine/ai/portable_worker.py");
             fs::create_directories(folder / "engine/ai/portable_worker.py");
         },
         delivery_record(), "Bộ AI cần cập nhật."},
    };
    // A fresh Pack per case, created after SCOPED_TRACE so a failure names its case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pack p;
        c.prepare(p);
        auto result = check_installed_ai_pack(p.manager, c.delivery);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            // An accepted pack's folder is the revision's folder under `ai_root()`.
            EXPECT_EQ(result->folder, p.manager.ai_root() / "r1");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.error);
        }
    }
    // With nothing installed at all, the error must differ from the needs-update message, so a
    // missing pack and an outdated one are told apart.
    Pack p;
    auto missing = check_installed_ai_pack(p.manager, delivery_record());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message, "Bộ AI cần cập nhật.");
}

TEST(AiDeliveryAtStart, MarksAnInstalledPackReady) {
    {
        // No delivery file at all is not a failure: the load succeeds with no delivery and the
        // status says not-installed.
        Pack p;
        ASSERT_TRUE(load_ai_delivery(p.manager));
        EXPECT_EQ(p.manager.delivery(), nullptr);
        EXPECT_EQ(p.manager.ai_status_snapshot(), (Json{{"device", "cpu"}, {"progress", nullptr}, {"status", "not-installed"}}));
    }
    // "gpuAvailable" follows whether the installed record names a "cuda" digest. "revision" and
    // "ready" appear only once a matching delivery is loaded.
    for (bool cuda : {false, true}) {
        Pack p;
        auto record = installed_record();
        if (cuda) record["cuda"] = std::string(64, 'f');
        p.install(record);
        p.ship(delivery_record().dump());
        ASSERT_TRUE(load_ai_delivery(p.manager));
        ASSERT_NE(p.manager.delivery(), nullptr);
        EXPECT_EQ(p.manager.ai_status_snapshot(), (Json{{"device", "cpu"},
                                                        {"gpuAvailable", cuda},
                                                        {"progress", nullptr},
                                                        {"revision", "r1"},
                                                        {"status", "ready"}}));
    }
    {
        // A delivery with no pack on disk loads but leaves the status not-installed.
        Pack p;
        p.ship(delivery_record().dump());
        ASSERT_TRUE(load_ai_delivery(p.manager));
        EXPECT_EQ(p.manager.ai_status_snapshot()["status"], "not-installed");
    }
    {
        // An unparsable delivery file makes the load itself fail.
        Pack p;
        p.ship("{not json");
        EXPECT_FALSE(load_ai_delivery(p.manager));
    }
}

// Read at start-up: a record that is there but no file it can read ends the
// start with the reading's error at once, never a start that waits.
TEST(AiDeliveryAtStart, ARecordThatIsNoFileOfItsSizeEndsTheStartAtOnce) {
    for (const auto& c : test::kStandIns) {
        SCOPED_TRACE(c.name);
        Pack p;
        const fs::path file = p.dir / "runtime" / "ai-delivery.json";
        test::plant(file, c.kind, kJsonFileLimit);
        const auto loaded = test::answered_promptly(file, [&] { return load_ai_delivery(p.manager); });
        ASSERT_FALSE(loaded);
        // The error is the reading's own refusal for that kind, and no delivery is kept.
        EXPECT_EQ(loaded.error().message, c.refusal);
        EXPECT_EQ(p.manager.delivery(), nullptr);
    }
}

TEST(AiProgress, ArchivesShareOneBarAndTheGpuRuntimeHasItsOwn) {
    Pack p;
    // "core" 10 of 100 and "model" 50 of 300 add up to one bar: 60 of 400 bytes, which is 15
    // percent.
    p.manager.report_ai_download_progress("core", 10, 100);
    p.manager.report_ai_download_progress("model", 50, 300);
    const Json progress = p.manager.ai_status_snapshot()["progress"];
    EXPECT_EQ(progress, (Json{{"completed", 60.0}, {"label", "Đang tải bộ AI"}, {"percent", 15.0},
                              {"stage", "downloading_runtime"}, {"total", 400.0}, {"unit", "bytes"}}));
    // "cuda" 5 of 10 goes to "gpuProgress" at 50 percent and leaves the archives' bar exactly as
    // it was.
    p.manager.report_ai_download_progress("cuda", 5, 10);
    const Json status = p.manager.ai_status_snapshot();
    EXPECT_EQ(status["progress"], progress);
    EXPECT_EQ(status["gpuProgress"]["label"], "Đang tải bộ tăng tốc GPU");
    EXPECT_EQ(status["gpuProgress"]["percent"], 50.0);
}

}  // namespace
}  // namespace veldra
