#include "backend/util/hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/descriptors.hpp"
#include "platform/files.hpp"

namespace veldra {

namespace {

constexpr std::size_t kBlockSize = 65536;

std::string to_hex(const unsigned char* bytes, unsigned int n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0xF]);
    }
    return out;
}

// Digests need nothing from the system's OpenSSL configuration, and reading
// it costs every start about a millisecond. Whatever loads it later (TLS)
// still does.
void skip_crypto_config() {
    static const int done = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    (void)done;
}

struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

struct Sha256::Context {
    std::unique_ptr<EVP_MD_CTX, CtxFree> md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : ctx_((skip_crypto_config(), new Context)) { reset(); }
Sha256::~Sha256() { delete ctx_; }
void Sha256::reset() { EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr); }
void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_->md.get(), data, size); }
std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_->md.get(), digest, &n);
    return to_hex(digest, n);
}

std::string sha256_hex(std::string_view bytes) {
    skip_crypto_config();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    return to_hex(digest, n);
}

Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
    // Never waits on what is not a file: a FIFO or device left under a
    // name we hash (a worker's output) would hold the caller for good.
    std::error_code ec;
    const auto file = platform::open_regular_file(path, ec);
    if (!file) return fail(platform::error_text(ec));
    const int fd = file->fd.get();
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Sha256 hash;
    std::vector<unsigned char> block(kBlockSize);
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(platform::error_text(errno));
        }
        if (got == 0) break;
        hash.update(block.data(), static_cast<std::size_t>(got));
    }
    return hash.hex();
}

}  // namespace veldra
