// Opening an archive by name: the reader's own texts, and never a wait on
// what stands there in place of a file.
#include "backend/core/zip_archive.hpp"

#include <gtest/gtest.h>

#include "support/pack_zip.hpp"
#include "support/result_checks.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using test::StandIn;

TEST(OpenZipArchive, ReadsAnArchiveAndRefusesWhatIsNone) {
    test::TempDir dir;
    const fs::path archive = dir / "pack.zip";
    test::write_zip(archive, {{"a.txt", "hello"}});
    auto opened = open_zip_archive(archive);
    ASSERT_OK(opened);
    EXPECT_EQ(zip_name_locate(opened->get(), "a.txt", 0), 0);

    EXPECT_EQ(test::error_of(open_zip_archive(dir / "missing.zip")), "No such file");
    test::write_file(dir / "plain.zip", "not an archive");
    EXPECT_EQ(test::error_of(open_zip_archive(dir / "plain.zip")), "Not a zip archive");
    for (const auto& c : test::kStandIns) {
        if (c.kind == StandIn::Oversized) continue;  // archives are not read whole
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "other.zip";
        test::plant(path, c.kind, 0);
        const auto refused = test::answered_promptly(path, [&] { return open_zip_archive(path); });
        EXPECT_EQ(test::error_of(refused), "Operation not supported");
    }
}

}  // namespace
}  // namespace veldra
