/*
 * Gives release tests a signing side of their own. SigningKey holds an OpenSSL EC key, either
 * generated on P-256 or read from a private PEM file, and exports its public half as PEM for
 * make_release_service. sign_raw makes ECDSA signatures over SHA-256 in the fixed 64-byte r||s
 * form, base64 encodes them, and signed_record pairs that Base64 text with the signed fields,
 * signing their canonical_json text. release_fields builds a complete field set whose package URL
 * comes from the service. service_at turns a failed service into an exception, so a fixture can
 * build one in a member initialiser.
 */
#pragma once
// A release service of the test's own: a P-256 key pair made at run time,
// signed release records over it, and a controller that checks against it.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "backend/updates/release.hpp"
#include "backend/updates/update_controller.hpp"
#include "backend/util/json.hpp"

namespace veldra::test {

class SigningKey {
public:
    // EVP_PKEY_Q_keygen returns null on failure, which the constructor turns into an exception
    // rather than holding an empty key.
    SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free) {
        if (!key_) throw std::runtime_error("no P-256 key");
    }
    // The private key of a PEM file, as the test build makes for its release service.
    explicit SigningKey(const std::filesystem::path& private_pem) : key_(nullptr, EVP_PKEY_free) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(private_pem.c_str(), "r"), BIO_free);
        // If the file cannot be opened, the key stays null and the check below throws with the
        // path.
        if (bio) key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        if (!key_) throw std::runtime_error("cannot read " + private_pem.string());
    }

    std::string public_pem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PUBKEY(bio.get(), key_.get());
        char* data = nullptr;
        // BIO_get_mem_data returns the length and a pointer to data that is not NUL-terminated, so
        // the string is built with an explicit size.
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }

    // The 64-byte r || s signature of SHA-256 over `message`.
    std::string sign_raw(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::size_t size = 0;
        const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
        // The first EVP_DigestSign, called with no output buffer, only sets size to the largest
        // DER signature length.
        if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &size, bytes, message.size()) != 1) {
            throw std::runtime_error("cannot sign");
        }
        std::string der(size, '\0');
        auto* out = reinterpret_cast<unsigned char*>(der.data());
        // The second call lowers size to the actual length, which varies because DER integers drop
        // leading zero bytes.
        if (EVP_DigestSign(ctx.get(), out, &size, bytes, message.size()) != 1) throw std::runtime_error("cannot sign");
        const unsigned char* in = out;
        // The DER signature is parsed back into its r and s numbers so they can be laid out at
        // fixed width.
        std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(size)),
                                                                  ECDSA_SIG_free);
        std::string raw(64, '\0');
        auto* r = reinterpret_cast<unsigned char*>(raw.data());
        // BN_bn2binpad left-pads each number to 32 bytes, so a 31-byte r still fills bytes 0 to 31
        // with a leading zero and s always starts at byte 32.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), r, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), r + 32, 32);
        return raw;
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

inline std::string base64(std::string_view bytes) {
    // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a terminating NUL.
    // For 64 bytes that is 4 * 22 + 1 = 89.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // Resizing to the returned count drops the NUL, so a 64-byte signature becomes 88 characters.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// 64 lower-case hex characters, the shape the release checks require of a SHA-256.
inline const std::string kSha = std::string(64, 'a');

// The "signed" object of a release that verifies against `service`.
inline Json release_fields(const ReleaseService& service, const std::string& version) {
    // Sizes of 1000 and 2000 sit well inside the release limits, and the URL is the service's own
    // for this version, so the unedited fields verify.
    return Json{{"appManifestSha256", std::string(64, 'b')},
                {"bytes", 1000},
                {"channel", "stable"},
                {"platform", "linux-x64"},
                {"product", "veldaris"},
                {"schema", 1},
                {"sha256", kSha},
                {"unpackedBytes", 2000},
                {"url", service.package_url(version)},
                {"version", version}};
}

inline Json signed_record(const SigningKey& key, const Json& fields) {
    // The signature covers canonical_json of the fields, and the verifying side must reach the
    // same text from the record it parses.
    return Json{{"signature", base64(key.sign_raw(canonical_json(fields)))}, {"signed", fields}};
}

inline ReleaseService service_at(const std::string& base, const SigningKey& key) {
    auto service = make_release_service(base, key.public_pem());
    // The service error's message is carried in the exception, so a test fails with the reason.
    if (!service) throw std::runtime_error(service.error().message);
    return *service;
}

}  // namespace veldra::test
