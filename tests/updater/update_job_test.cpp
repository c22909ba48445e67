// The staged update folder's job record and where the folder may lie.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "updater/update_job.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// An application folder, a data home with its "updates" folder and one
// staged folder in it, and its job record.
struct Staged {
    // Members are initialized in declaration order, so dir must stay first: app, data and staged
    // are all built from it, and staged from data.
    TempDir dir;
    fs::path app = dir / "app";
    fs::path data = dir / "data";
    fs::path staged = data / "updates" / "install-1";
    Json job;

    // The constructor writes job.json at once, so an untouched Staged is the valid case that
    // read_update_job accepts.
    Staged() {
        fs::create_directories(app);
        fs::create_directories(staged);
        job = Json{{"root", app.string()}, {"data", data.string()}, {"previousExe", "VELDARIS"}};
        save();
    }
    // Cases that edit job must call save afterwards, or read_update_job still reads the record
    // written by the constructor.
    void save() const { write_file(staged / "job.json", job.dump()); }
};

TEST(UpdateJob, ReadsAJobStagedInTheDataHome) {
    Staged s;
    auto result = read_update_job(s.staged);
    ASSERT_TRUE(result) << result.error().message;
    // The expected paths are passed through fs::canonical, so read_update_job must return resolved
    // paths rather than the strings stored in the job.
    EXPECT_EQ(result->root, fs::canonical(s.app));
    EXPECT_EQ(result->data, fs::canonical(s.data));
    EXPECT_EQ(result->job, s.job);
}

TEST(UpdateJob, RefusesJobsAndFoldersOutOfPlace) {
    struct Case {
        const char* name;
        // Some cases edit the job and save it. Others move the folder or reach it through a link
        // and return the new path.
        std::function<fs::path(Staged&)> prepare;  // the folder to read
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no root", [](Staged& s) { s.job.erase("root"); s.save(); return s.staged; }, "Thiếu thư mục app."},
        {"root not text", [](Staged& s) { s.job["root"] = 1; s.save(); return s.staged; }, "Thiếu thư mục app."},
        {"no data", [](Staged& s) { s.job.erase("data"); s.save(); return s.staged; }, "Thiếu thư mục dữ liệu."},
        {"a name not starting with install-",
         [](Staged& s) {
             // The folder stays under "updates" but loses its install- name. It gets the same
             // message as a folder moved out of "updates".
             fs::rename(s.staged, s.data / "updates" / "other");
             return s.data / "updates" / "other";
         },
         "Thư mục cập nhật không hợp lệ."},
        {"outside the updates folder",
         [](Staged& s) {
             const auto moved = s.data / "install-2";
             fs::rename(s.staged, moved);
             return moved;
         },
         "Thư mục cập nhật không hợp lệ."},
        {"the application inside the staged folder",
         [](Staged& s) {
             fs::create_directories(s.staged / "app");
             s.job["root"] = (s.staged / "app").string();
             s.save();
             return s.staged;
         },
         "Thư mục cập nhật không an toàn."},
        {"a staged folder reached through a link",
         [](Staged& s) {
             // The link's name and place both pass the placement checks, so only the link itself
             // can cause the refusal.
             fs::create_directory_symlink(s.staged, s.data / "updates" / "install-link");
             return s.data / "updates" / "install-link";
         },
         "Thư mục cập nhật không an toàn."},
        {"an application folder given as a link",
         [](Staged& s) {
             fs::create_directory_symlink(s.app, s.dir / "app-link");
             s.job["root"] = (s.dir / "app-link").string();
             s.save();
             return s.staged;
         },
         "Thư mục cập nhật không an toàn."},
    };
    // Each case gets a fresh Staged, so no edit from one case carries into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Staged s;
        const auto folder = c.prepare(s);
        auto result = read_update_job(folder);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
    }
    // A missing job.json is checked only for failure, not for its message.
    Staged missing;
    fs::remove(missing.staged / "job.json");
    EXPECT_FALSE(read_update_job(missing.staged));
}

}  // namespace
}  // namespace veldra
