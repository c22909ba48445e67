// Static file paths from requests never lead outside the served folder:
// whatever resolve_static_file returns is a regular file inside the
// canonical root, named canonically, and the same whichever way the root
// itself is spelled (its real path or a link to it).
//
// Input: a request path as received ("/sub/b.txt", "/a%20b.txt", ...).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "backend/api/files.hpp"
#include "fuzz_check.hpp"
#include "support/temp_dir.hpp"

using namespace veldra;
using namespace veldra::fuzz;
namespace fs = std::filesystem;

namespace {

// Built once for the whole run: a served root holding ordinary files, names that need
// percent-decoding, a fifo, links that stay inside, links that leave, a dangling link and a
// self-loop, with files beside the root for an escape to land on.
struct Tree {
    test::TempDir dir;
    fs::path root;        // as the server is given it
    fs::path root_alias;  // a link to the root
    std::string canonical_root;

    Tree() {
        // Canonicalizing the temporary folder first keeps links out of every path built below, so
        // the expected paths in LLVMFuzzerInitialize compare as plain text with what
        // resolve_static_file returns.
        const fs::path top = fs::canonical(dir.path());
        root = top / "root";
        root_alias = top / "root-link";
        fs::create_directories(root / "sub" / "deeper");
        fs::create_directories(root / "empty");
        fs::create_directories(top / "outside");
        test::write_file(top / "outside.txt", "outside");
        test::write_file(top / "outside" / "secret.txt", "secret");
        test::write_file(root / "index.html", "<p>");
        test::write_file(root / "a b.txt", "a b");
        test::write_file(root / "100%.txt", "100");
        test::write_file(root / "sub" / "b.txt", "b");
        test::write_file(root / "sub" / "deeper" / "c.txt", "c");
        ::mkfifo((root / "pipe").c_str(), 0600);
        fs::create_symlink("sub/b.txt", root / "in-link");
        fs::create_directory_symlink("sub", root / "in-dir-link");
        fs::create_symlink(root / "index.html", root / "absolute-in-link");
        // This one leaves the root and comes back, so a resolver that rejected every "../" step
        // would wrongly refuse it; only the final target decides.
        fs::create_symlink("../root/index.html", root / "out-and-back");
        fs::create_symlink("../outside.txt", root / "out-link");
        fs::create_directory_symlink("../outside", root / "out-dir-link");
        fs::create_symlink(top / "outside.txt", root / "absolute-out-link");
        // From sub, two levels up lands beside the root, on outside.txt.
        fs::create_symlink("../../outside.txt", root / "sub" / "up-out-link");
        fs::create_symlink("missing", root / "dangling");
        // Points at itself, so resolving it can never reach a file.
        fs::create_symlink("loop", root / "loop");
        // The alias is made last, as a sibling link named root-link whose target is the relative
        // name "root".
        fs::create_directory_symlink("root", root_alias);
        canonical_root = fs::canonical(root).string();
    }
};

// A function-local static: the tree is built on first use and then shared, read-only, by the table
// check and every fuzz input.
const Tree& tree() {
    static const Tree t;
    return t;
}

// No result is always acceptable; a result must sit strictly below the canonical root, be its own
// canonical form and be a regular file itself, not a link, fifo or folder.
void check_inside(std::string_view path, const std::optional<fs::path>& found) {
    if (!found) return;
    const std::string text = found->string();
    const std::string where = shown(path) + " -> " + shown(text);
    // The trailing "/" rejects siblings such as "root-link/x" or "rootx"; the size test rejects
    // the root spelled with a bare trailing slash.
    FUZZ_CHECK(text.starts_with(tree().canonical_root + "/") && text.size() > tree().canonical_root.size() + 1,
               where);
    std::error_code ec;
    FUZZ_CHECK(fs::canonical(*found, ec) == *found && !ec, where);
    FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(*found, ec)), where);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The tree must be what the checks assume, or fuzzing it proves nothing.
    struct Case {
        std::string_view path;
        // Empty means resolve_static_file must return nothing for this path.
        std::string_view found;  // relative to the root; empty for none
    };
    static constexpr Case kCases[] = {
        {"/index.html", "index.html"},   {"/a%20b.txt", "a b.txt"},         {"/100%25.txt", "100%.txt"},
        {"/sub/deeper/c.txt", "sub/deeper/c.txt"}, {"/in-link", "sub/b.txt"}, {"/in-dir-link/b.txt", "sub/b.txt"},
        {"/out-and-back", "index.html"}, {"/absolute-in-link", "index.html"}, {"/out-link", ""},
        {"/out-dir-link/secret.txt", ""}, {"/absolute-out-link", ""},       {"/sub/up-out-link", ""},
        {"/sub/../../outside.txt", ""},  {"/pipe", ""},                     {"/dangling", ""},
        {"/loop", ""},                   {"/sub", ""},                      {"/", ""},
    };
    for (const auto& c : kCases) {
        const auto found = resolve_static_file(tree().root, c.path);
        // Both sides become strings, with "" for none, so one comparison covers the found and the
        // refused cases.
        const std::string expected = c.found.empty() ? "" : tree().canonical_root + "/" + std::string(c.found);
        FUZZ_CHECK((found ? found->string() : "") == expected,
                   shown(c.path) + " -> " + (found ? shown(found->string()) : "none") + ", expected " + shown(expected));
    }
    return 0;
}

// Each input is resolved through the root and through its alias; both results must pass
// check_inside and be equal, so a linked spelling of the root neither widens nor changes what is
// served.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path = as_text(data, size);
    const auto found = resolve_static_file(tree().root, path);
    check_inside(path, found);
    const auto through_alias = resolve_static_file(tree().root_alias, path);
    check_inside(path, through_alias);
    FUZZ_CHECK(found == through_alias, shown(path) + " -> " + (found ? shown(found->string()) : "none") +
                                           ", through a link to the root " +
                                           (through_alias ? shown(through_alias->string()) : "none"));
    return 0;
}
