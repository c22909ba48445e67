/*
 * Parses and checks signed release records. verify_release_manifest decodes the base64 signature
 * strictly and loads the configured P-256 public key. It requires r and s each to be in range,
 * re-encodes them as DER and verifies a SHA-256 ECDSA signature over the canonical JSON of the
 * "signed" object. Only then does it check schema, product, platform, channel, version, package
 * URL, hashes and sizes. ReleaseService builds the feed URL and the package URL that the record's
 * URL must equal, and make_release_service accepts only an https origin, or http on a loopback
 * host, with no path.
 */
#include "backend/updates/release_record.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <charconv>

#include "backend/updates/release_settings.hpp"
#include "backend/util/files.hpp"
#include "backend/util/url.hpp"

namespace veldra {

namespace {

// The verifier's own text for a signature that is not two valid scalars.
constexpr const char* kSignatureError = "signature error";

// The order n of the P-256 group, big-endian.
constexpr std::array<unsigned char, 32> kP256Order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Standard alphabet only; '=' and every other byte map to -1, and the caller decides about
// padding.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Non-zero and below the order when read big-endian; lexicographical_compare over two 32-byte
// arrays is exactly that numeric comparison.
bool valid_scalar(const unsigned char* bytes) {
    const bool zero = std::all_of(bytes, bytes + 32, [](unsigned char b) { return b == 0; });
    return !zero && std::lexicographical_compare(bytes, bytes + 32, kP256Order.begin(), kP256Order.end());
}

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

Result<PkeyPtr> read_public_key(const std::string& pem) {
    // The memory BIO reads the PEM text in place, and both are gone when this function ends.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return fail("out of memory");
    PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return fail("invalid release public key");
    char group[64] = {};
    std::size_t length = 0;
    // A key that is not EC, or an EC key on another curve, is refused before it verifies anything.
    if (!EVP_PKEY_is_a(key.get(), "EC") ||
        EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length) != 1 ||
        std::string_view(group, length) != "prime256v1") {
        return fail("release public key is not an EC P-256 key");
    }
    return key;
}

// r || s as the DER ECDSA-Sig-Value OpenSSL verifies.
Result<std::string> signature_der(const std::string& raw) {
    SigPtr sig(ECDSA_SIG_new());
    if (!sig) return fail("out of memory");
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    // Each half of the raw signature is read as an unsigned big-endian integer; the caller has
    // already required 64 bytes.
    BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership only when it succeeds, so on failure both numbers are freed
    // here.
    if (!r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return fail("out of memory");
    }
    // The first call with no output buffer returns the needed size; the second writes into the
    // string and must return the same count.
    const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (size <= 0) return fail(kSignatureError);
    std::string der(static_cast<std::size_t>(size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_ECDSA_SIG(sig.get(), &out) != size) return fail(kSignatureError);
    return der;
}

// 1: verified, 0: mismatch, -1: the verifier could not run.
int verify_p256(EVP_PKEY* key, const std::string& der, std::string_view message) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // -1 comes only from a failed setup; any verify result other than 1, errors included, counts
    // as a mismatch.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return -1;
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return ok == 1 ? 1 : 0;
}

bool is_lower_hex64(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    // Uppercase hex is refused, so each hash has exactly one accepted spelling.
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A JSON integer (never a number with a fraction) from 1 to `limit`.
bool is_size(const Json& value, std::uint64_t limit) {
    // Both integer kinds are tried because a JSON integer may be held signed or unsigned; 0, -5
    // and limit + 1 all fail.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n >= 1 && n <= limit;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n >= 1 && static_cast<std::uint64_t>(n) <= limit;
    }
    return false;
}

const Json& member(const Json& object, std::string_view key) {
    // A shared null value stands for every missing member, so callers can test the type without
    // checking for presence first.
    static const Json missing;
    if (!object.is_object()) return missing;
    const auto it = object.find(key);
    return it == object.end() ? missing : *it;
}

bool is_text(const Json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
    Version version{};
    std::size_t part = 0;
    for (std::size_t start = 0;; ++part) {
        const auto dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part >= 3) return fail(kBadVersion);
        // One leading plus per part is dropped, so "+1.2.3" reads as 1.2.3.
        if (piece.starts_with('+')) piece.remove_prefix(1);
        if (piece.empty() || !std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; })) {
            return fail(kBadVersion);
        }
        // from_chars also refuses a part too large for the element type.
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), version[part]);
        if (ec != std::errc() || end != piece.data() + piece.size()) return fail(kBadVersion);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (part != 2) return fail(kBadVersion);
    return version;
}

bool version_newer(const Version& candidate, const Version& running) { return candidate > running; }

Result<std::string> decode_base64_strict(std::string_view text) {
    // Only padded base64 is accepted, so the length must be a multiple of four.
    if (text.size() % 4 != 0) return fail("Invalid input length.");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t bits = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const auto c = static_cast<unsigned char>(text[i + j]);
            int value = base64_value(c);
            // '=' counts as padding only in the third or fourth place of the final group; anywhere
            // else base64_value gives -1 and the symbol error follows.
            if (c == '=' && last && j >= 2) {
                // Padding only at the end, and nothing but padding after it.
                if (j == 2 && text[i + 3] != '=') return fail("Invalid padding");
                ++padding;
                value = 0;
            } else if (value < 0 || padding > 0) {
                return fail("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i + j) + ".");
            }
            bits = (bits << 6) | static_cast<std::uint32_t>(value);
        }
        // Bits below the last full byte must be zero, so each text has one reading.
        const std::uint32_t stray = padding == 2 ? 0xFFFFu : padding == 1 ? 0xFFu : 0u;
        if ((bits & stray) != 0) {
            // at is the last data symbol before the padding.
            const std::size_t at = i + 3 - static_cast<std::size_t>(padding);
            return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[at])) + ", offset " +
                        std::to_string(at) + ".");
        }
        out.push_back(static_cast<char>(bits >> 16));
        if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
    }
    return out;
}

// base_url carries no trailing slash because make_release_service removes it, so the path is
// joined directly.
std::string ReleaseService::feed_url() const { return base_url + "/api/releases/" + kReleaseChannel; }

// The version appears twice; version 1.2.3 on platform linux gives
// base/releases/1.2.3/veldaris-1.2.3-linux.zip.
std::string ReleaseService::package_url(std::string_view version) const {
    std::string url = base_url + "/releases/";
    url += version;
    url += "/veldaris-";
    url += version;
    url += "-" + platform + ".zip";
    return url;
}

Result<ReleaseService> make_release_service(std::string_view base_url, std::string public_key_pem,
                                            std::string platform) {
    auto url = parse_url(base_url);
    if (!url) return fail(std::move(url.error()));
    const std::string host = url->host.value_or("");
    // Plain http is accepted only for these three loopback spellings.
    const bool loopback = host == "127.0.0.1" || host == "[::1]" || host == "localhost";
    const bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && loopback);
    // The path must be exactly "/" so the base is a bare origin; credentials, query and fragment
    // are refused.
    if (!scheme_ok || host.empty() || !url->username.empty() || !url->password.empty() || url->path != "/" ||
        url->query || url->fragment) {
        return fail("The release address must be https:// and a host, without a path.");
    }
    std::string normalised = url->href();
    normalised.pop_back();  // the path "/"
    return ReleaseService{std::move(normalised), std::move(public_key_pem), std::move(platform)};
}

std::optional<ReleaseService> built_in_release_service() {
    const std::string_view base = build::kReleaseBaseUrl;
    if (base.empty()) return std::nullopt;
    auto service = make_release_service(base, build::kReleasePublicKeyPem);
    // The build refuses other addresses, so this holds.
    if (!service) return std::nullopt;
    return std::move(*service);
}

Result<Json> verify_release_manifest(const Json& record, const ReleaseService& service) {
    const Json& signature = member(record, "signature");
    if (!signature.is_string()) return fail("Thiếu chữ ký cập nhật.");
    auto raw = decode_base64_strict(signature.get_ref<const std::string&>());
    if (!raw) return fail(std::move(raw.error()));
    auto key = read_public_key(service.public_key_pem);
    if (!key) return fail(std::move(key.error()));
    const Json& signed_part = member(record, "signed");
    // The signature covers the text canonical_json makes from signed, not the feed bytes as
    // received.
    const std::string canonical = canonical_json(signed_part);

    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    // Length and range are checked before the verifier runs, so an out-of-range r or s gives
    // kSignatureError instead of a mismatch.
    if (raw->size() != 64 || !valid_scalar(bytes) || !valid_scalar(bytes + 32)) return fail(kSignatureError);
    auto der = signature_der(*raw);
    if (!der) return fail(std::move(der.error()));
    const int verified = verify_p256(key->get(), *der, canonical);
    if (verified < 0) return fail(kSignatureError);
    if (verified == 0) return fail("Chữ ký bản cập nhật không hợp lệ.");

    const Json& schema = member(signed_part, "schema");
    // schema must be the integer 1; the string "1" or the number 1.0 is refused.
    const bool schema_ok = (schema.is_number_unsigned() || schema.is_number_integer()) && schema.get<std::int64_t>() == 1;
    if (!schema_ok || !is_text(member(signed_part, "product"), kReleaseProduct) ||
        !is_text(member(signed_part, "platform"), service.platform) ||
        !is_text(member(signed_part, "channel"), kReleaseChannel)) {
        return fail("Gói cập nhật không dành cho app này.");
    }

    const Json& version = member(signed_part, "version");
    if (!version.is_string()) return fail("Thiếu phiên bản.");
    const auto& version_text = version.get_ref<const std::string&>();
    // Only validated here; the original text is what package_url uses below.
    if (auto parsed = parse_version(version_text); !parsed) return fail(std::move(parsed.error()));

    const Json& url = member(signed_part, "url");
    if (!url.is_string()) return fail("Thiếu địa chỉ gói.");
    auto package = parse_url(url.get_ref<const std::string&>());
    if (!package) return fail(std::move(package.error()));
    // The URL is parsed and serialized before the comparison, and must equal the one package_url
    // builds from the same version.
    if (package->href() != service.package_url(version_text)) return fail("Địa chỉ gói cập nhật không hợp lệ.");

    if (!is_lower_hex64(member(signed_part, "sha256")) || !is_lower_hex64(member(signed_part, "appManifestSha256"))) {
        return fail("Thiếu mã kiểm tra gói.");
    }
    // Both sizes are bounded by build limits, and unpackedBytes is the total that
    // extract_update_package later requires the archive to sum to.
    if (!is_size(member(signed_part, "bytes"), kReleasePackageLimit) ||
        !is_size(member(signed_part, "unpackedBytes"), kReleaseUnpackedLimit)) {
        return fail("Dung lượng gói không hợp lệ.");
    }
    // Returns only the signed object; the signature stays behind in the record.
    return signed_part;
}

}  // namespace veldra
