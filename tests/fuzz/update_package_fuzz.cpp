// The release package extractor: any bytes as a package either fail or
// unpack, never write outside the target folder, and leave only folders and
// plain files with the two modes a package may give.
//
// Input: the package's bytes. The release below matches the seed valid.zip.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/updates/package_extract.hpp"
#include "fuzz_check.hpp"

using namespace veldra;
using namespace veldra::fuzz;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path scratch = [] {
        auto dir = fs::temp_directory_path() / ("veldra-fuzz-update-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        return dir;
    }();
    static const Json release = {
        {"version", "0.8.0"},
        {"appManifestSha256", "538738b4ec0be7ab2d7e9382875650b56507b9c46d8113736fb6a6ff6d67c13d"},
        {"unpackedBytes", 460},
    };
    const auto package = scratch / "in.zip";
    const auto box = scratch / "box";
    fs::remove_all(box);
    fs::create_directories(box);
    {
        std::ofstream out(package, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)extract_update_package(package, box / "stage", release);
    for (const auto& entry : fs::directory_iterator(box)) {
        FUZZ_CHECK(entry.path().filename() == "stage", entry.path().string());
    }
    if (!fs::exists(box / "stage")) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(box / "stage")) {
        struct stat st {};
        FUZZ_CHECK(::lstat(entry.path().c_str(), &st) == 0, entry.path().string());
        const auto mode = st.st_mode & 07777;
        FUZZ_CHECK(S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && (mode == 0644 || mode == 0755)),
                   entry.path().string() + " mode " + std::to_string(st.st_mode));
    }
    return 0;
}
