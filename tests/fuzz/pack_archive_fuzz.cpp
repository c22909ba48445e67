// The pack archive reader: any bytes as an archive either fail or extract,
// and never write outside the target folder.
//
// Input: the archive's bytes.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/ai/pack_archive.hpp"
#include "fuzz_check.hpp"

using namespace veldra;
using namespace veldra::fuzz;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path scratch = [] {
        auto dir = fs::temp_directory_path() / ("veldra-fuzz-pack-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        return dir;
    }();
    const auto archive = scratch / "in.zip";
    const auto box = scratch / "box";
    fs::remove_all(box);
    fs::create_directories(box);
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)install_ai_pack_archive(archive, box / "target", "bundle.json", [] { return false; }, {});
    // Only the target folder may have been made inside the box.
    for (const auto& entry : fs::directory_iterator(box)) {
        FUZZ_CHECK(entry.path().filename() == "target", entry.path().string());
    }
    return 0;
}
