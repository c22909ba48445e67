/*
 * Reads the job record from a staged update folder and checks where that folder sits relative to
 * the application and data folders before any caller acts on it. read_update_job resolves each
 * path to its canonical form, then applies `within` and `is_symlink` to both the resolved paths
 * and the paths exactly as given.
 */
#include "updater/update_job.hpp"

#include <sys/stat.h>

#include "backend/util/files.hpp"

namespace veldra {

namespace {

namespace fs = std::filesystem;

// Whether `inner` is `outer` or lies below it, by whole path components.
bool within(const fs::path& inner, const fs::path& outer) {
    // `inner` is walked in step with `outer`, so matching is by whole components: inner "/a/bc"
    // against outer "/a/b" compares "bc" with "b" and fails, where a plain string-prefix test
    // would pass.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

bool is_symlink(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<UpdateJob> read_update_job(const fs::path& staged_text) {
    auto staged = canonical_path(staged_text);
    if (!staged) return fail(std::move(staged.error()));
    auto job = read_json_file(*staged / "job.json");
    if (!job) return fail(std::move(job.error()));
    const Json& root_text = json_at(*job, {"root"});
    if (!root_text.is_string()) return fail("Thiếu thư mục app.");
    auto root = canonical_path(root_text.get<std::string>());
    if (!root) return fail(std::move(root.error()));
    const Json& data_text = json_at(*job, {"data"});
    if (!data_text.is_string()) return fail("Thiếu thư mục dữ liệu.");
    auto data = canonical_path(data_text.get<std::string>());
    if (!data) return fail(std::move(data.error()));
    auto updates = canonical_path(*data / "updates");
    if (!updates) return fail(std::move(updates.error()));
    // The staged folder must be a direct child of the canonical data/updates and be named
    // install-…; data/updates/x/install-y fails the parent check.
    if (staged->parent_path() != *updates || !staged->filename().string().starts_with("install-")) {
        return fail("Thư mục cập nhật không hợp lệ.");
    }
    // The link tests use the text as given, because canonical_path has already resolved links
    // away. A root that lies inside the staged folder is refused.
    if (!within(*staged, *data) || within(*root, *staged) || veldra::is_symlink(staged_text) ||
        veldra::is_symlink(root_text.get<std::string>())) {
        return fail("Thư mục cập nhật không an toàn.");
    }
    return UpdateJob{std::move(*root), std::move(*job), std::move(*data)};
}

}  // namespace veldra
