/*
 * Checks sha256_hex against fixed digests, from empty input up to a million bytes. It then checks
 * that file_sha256_hex, which reads in blocks, matches the in-memory digest of the same bytes and
 * reports failures by the system's error text.
 */
#include "backend/util/hash.hpp"

#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace veldra {
namespace {

TEST(Sha256Hex, KnownVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.size() << " bytes";
    }
}

// Sizes around the 65536-byte read block, so partial and whole blocks both occur.
TEST(FileSha256Hex, MatchesInMemoryDigestAcrossBlocks) {
    test::TempDir dir;
    // 0 checks an empty file, and 3 * 65536 + 17 = 196625 gives three whole blocks and a tail.
    for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{65535}, std::size_t{65536},
                             std::size_t{65537}, std::size_t{3 * 65536 + 17}}) {
        std::string bytes(size, '\0');
        // Byte values run 0 to 250 with period 251, which does not divide 65536, so neighbouring
        // blocks differ and a block hashed twice or out of order would change the digest.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
        const auto path = dir / ("f" + std::to_string(size));
        test::write_file(path, bytes);
        auto digest = file_sha256_hex(path);
        ASSERT_TRUE(digest) << digest.error().message;
        EXPECT_EQ(*digest, sha256_hex(bytes)) << size << " bytes";
    }
}

TEST(FileSha256Hex, ReportsOsErrors) {
    test::TempDir dir;
    auto missing = file_sha256_hex(dir / "missing.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");

    auto folder = file_sha256_hex(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "Is a directory");

    // What is not a file is refused at once, never waited on.
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Reading a FIFO waits for a writer, and /dev/zero never ends, so either would hang the test
    // if read as a file. Both must fail with EINVAL's text.
    for (const auto& path : {fifo, std::filesystem::path("/dev/zero")}) {
        auto other = file_sha256_hex(path);
        ASSERT_FALSE(other) << path;
        EXPECT_EQ(other.error().message, "Invalid argument") << path;
    }
}

}  // namespace
}  // namespace veldra
