// Versions, the strict Base64 reader, the release address and the signed
// release record's checks.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "backend/updates/release_fixture.hpp"
#include "support/result_checks.hpp"

namespace veldra::test {
namespace {

// Checks the parsing and verification on the release side: parse_version and version_newer,
// decode_base64_strict, make_release_service's handling of the service address, and
// verify_release_manifest on records signed with keys made per fixture. The SignedRecord fixture
// holds two separate keys and a service that holds only the first one's public key, so a record
// signed by the other must fail. FieldChecks edits the fields and then signs them again, so its
// failures come from the field rules rather than the signature. The expected texts are constants,
// so cases under the same rule compare against one message.
constexpr const char* kBadSignature = "Chữ ký bản cập nhật không hợp lệ.";
constexpr const char* kNotForApp = "Gói cập nhật không dành cho app này.";
constexpr const char* kBadUrl = "Địa chỉ gói cập nhật không hợp lệ.";
constexpr const char* kNoHash = "Thiếu mã kiểm tra gói.";
constexpr const char* kBadSize = "Dung lượng gói không hợp lệ.";
constexpr const char* kBadVersion = "Phiên bản không hợp lệ.";

TEST(Version, ReadsThreeUnsigned32BitParts) {
    struct Case {
        std::string text;
        std::optional<Version> expected;
    };
    // One leading "+" per part and leading zeros are accepted. Parts above 4294967295, a doubled
    // sign, a lone sign, a trailing space and a non-ASCII digit are refused, as are any part count
    // other than three and empty parts.
    const std::vector<Case> cases = {
        {"0.7.0", Version{0, 7, 0}},
        {"+1.+2.+3", Version{1, 2, 3}},
        {"01.002.0003", Version{1, 2, 3}},
        {"4294967295.0.4294967295", Version{4294967295u, 0, 4294967295u}},
        {"4294967296.0.0", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"", std::nullopt},
        {"-1.0.0", std::nullopt},
        {"++1.0.0", std::nullopt},
        {"+.0.0", std::nullopt},
        {"1.0.0 ", std::nullopt},
        {"1.0.x", std::nullopt},
        {"1.0.٣", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_version(c.text);
        if (c.expected) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(*parsed, *c.expected) << c.text;
        } else {
            EXPECT_EQ(error_of(parsed), kBadVersion) << c.text;
        }
    }
}

TEST(Version, NewerComparesPartByPartAsNumbers) {
    const Version running{0, 7, 0};
    EXPECT_TRUE(version_newer({0, 7, 1}, running));
    // Parts compare as numbers, so 0.10.0 is newer than 0.7.0 even though the text sorts lower.
    EXPECT_TRUE(version_newer({0, 10, 0}, running));
    EXPECT_TRUE(version_newer({1, 0, 0}, running));
    // An equal version is not newer, and a lower minor part decides even when the patch part is
    // much larger.
    EXPECT_FALSE(version_newer({0, 7, 0}, running));
    EXPECT_FALSE(version_newer({0, 6, 99}, running));
}

TEST(Base64, AcceptsOnlyThePaddedStandardForm) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;  // none: refused
    };
    // Input must be a multiple of four characters in the standard alphabet, with padding only at
    // the end. Any bits left below the last whole byte must be zero, which is why "Zh==" and
    // "Zm9=" are refused while "Zg==" and "Zm8=" decode.
    const std::vector<Case> cases = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"+/+/", "\xfb\xff\xbf"},
        {"Zg", std::nullopt},         // no padding
        {"Zh==", std::nullopt},       // stray bits under the one byte
        {"Zm9=", std::nullopt},       // stray bits under the two bytes
        {"Z===", std::nullopt},
        {"Zg=a", std::nullopt},
        {"Zg==Zg==", std::nullopt},   // padding inside
        {"Zm9v\n", std::nullopt},
        {"Zm-_", std::nullopt},       // the URL alphabet
        {"Zm 9v", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = decode_base64_strict(c.text);
        if (c.decoded) {
            ASSERT_TRUE(decoded) << c.text << ": " << error_of(decoded);
            EXPECT_EQ(*decoded, *c.decoded) << c.text;
        } else {
            EXPECT_FALSE(decoded) << c.text;
        }
    }
}

TEST(ReleaseAddress, IsHttpsOrLoopbackHttpWithoutPath) {
    struct Case {
        std::string input;
        std::optional<std::string> base;
    };
    // Scheme and host are lower-cased, a trailing slash and an explicit port 443 are dropped, and
    // other ports are kept. Plain http is accepted only for loopback hosts, and a path, query or
    // user part is refused.
    const std::vector<Case> cases = {
        {"https://releases.example.com", "https://releases.example.com"},
        {"HTTPS://Releases.Example.COM/", "https://releases.example.com"},
        {"https://releases.example.com:443", "https://releases.example.com"},
        {"https://releases.example.com:8443", "https://releases.example.com:8443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://localhost", "http://localhost"},
        {"http://[::1]:9", "http://[::1]:9"},
        {"http://releases.example.com", std::nullopt},
        {"https://releases.example.com/feed", std::nullopt},
        {"https://releases.example.com?x=1", std::nullopt},
        {"https://user@releases.example.com", std::nullopt},
        {"ftp://releases.example.com", std::nullopt},
        {"releases.example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        auto service = make_release_service(c.input, "");
        if (c.base) {
            ASSERT_TRUE(service) << c.input << ": " << error_of(service);
            EXPECT_EQ(service->base_url, *c.base) << c.input;
        } else {
            EXPECT_FALSE(service) << c.input;
        }
    }
    auto service = make_release_service("https://r.example", "");
    ASSERT_TRUE(service);
    // The feed and package addresses are built from the normalised base, the version and the fixed
    // platform name.
    EXPECT_EQ(service->feed_url(), "https://r.example/api/releases/stable");
    EXPECT_EQ(service->package_url("1.2.3"), "https://r.example/releases/1.2.3/veldaris-1.2.3-linux-x64.zip");
}

class SignedRecord : public ::testing::Test {
protected:
    SigningKey key;
    SigningKey other;
    // The service holds only key's public half, so records signed by other must fail.
    ReleaseService service = service_at("https://releases.example.com", key);

    Json fields(const std::string& version = "1.0.0") const { return release_fields(service, version); }
    Json with_signature(const std::string& raw) const {
        return Json{{"signature", base64(raw)}, {"signed", fields()}};
    }
};

TEST_F(SignedRecord, SignatureChecks) {
    const std::string order_bytes = [] {
        // These bytes are used as r in the "r = n" case, while "r above n" uses all 0xFF.
        const unsigned char n[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                     0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
        return std::string(reinterpret_cast<const char*>(n), 32);
    }();
    const std::string good = key.sign_raw(canonical_json(fields()));
    const std::string b64 = base64(good);
    // 64 bytes is 21 whole groups of three plus one byte. The last group is therefore two
    // characters and "==", 88 characters in all.
    ASSERT_EQ(b64.size(), 88u);
    std::string stray = b64;  // "xy==": the low 4 bits of y are left over
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Index 85 is the second character of that last group. Flipping the lowest bit of its 6-bit
    // value sets one of the 4 bits that fall past the single remaining byte, so strict decoding
    // must refuse it.
    stray[85] = alphabet[alphabet.find(stray[85]) ^ 1];
    Json changed = signed_record(key, fields());
    // Changed after signing, so the signature no longer matches the fields.
    changed["signed"]["bytes"] = 1001;

    struct Case {
        const char* name;
        Json record;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"valid", signed_record(key, fields()), std::nullopt},
        {"other key", signed_record(other, fields()), kBadSignature},
        {"one value changed", changed, kBadSignature},
        {"no signature", Json{{"signed", fields()}}, "Thiếu chữ ký cập nhật."},
        {"signature a number", Json{{"signature", 5}, {"signed", fields()}}, "Thiếu chữ ký cập nhật."},
        {"record an array", Json::array({1}), "Thiếu chữ ký cập nhật."},
        {"without padding", Json{{"signature", b64.substr(0, 86)}, {"signed", fields()}}, "Invalid input length."},
        {"stray bits", Json{{"signature", stray}, {"signed", fields()}},
         "Invalid last symbol " + std::to_string(static_cast<unsigned char>(stray[85])) + ", offset 85."},
        {"r = 0", with_signature(std::string(32, '\0') + good.substr(32)), "signature error"},
        {"s = 0", with_signature(good.substr(0, 32) + std::string(32, '\0')), "signature error"},
        {"r = n", with_signature(order_bytes + good.substr(32)), "signature error"},
        {"r above n", with_signature(std::string(32, '\xff') + good.substr(32)), "signature error"},
        {"63 bytes", with_signature(good.substr(0, 63)), "signature error"},
        {"65 bytes", with_signature(good + "x"), "signature error"},
    };
    for (const auto& c : cases) {
        auto verified = verify_release_manifest(c.record, service);
        if (c.error) {
            EXPECT_EQ(error_of(verified), *c.error) << c.name;
        } else {
            ASSERT_TRUE(verified) << c.name << ": " << error_of(verified);
            // On success the result is the signed fields themselves, equal to what was signed.
            EXPECT_TRUE(json_equal(*verified, fields())) << c.name;
        }
    }
}

TEST_F(SignedRecord, FeedTextLayoutDoesNotMatter) {
    // Keys in another order and white space: the canonical text is the same.
    const Json f = fields();
    // Builds the record by hand with the members in reverse order, extra spaces and newlines, the
    // signature after the fields and an unknown top-level "extra" key. It must still verify, so
    // the check signs the canonical form and ignores other keys.
    std::string text = "{ \"signed\" : {\n";
    bool first = true;
    std::vector<std::string> members;
    for (const auto& [k, v] : f.items()) members.push_back("\"" + k + "\" :  " + canonical_json(v));
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        text += (first ? "  " : ",\n  ") + *it;
        first = false;
    }
    text += "\n},\n \"signature\": \"" + signed_record(key, f)["signature"].get<std::string>() + "\", \"extra\": 1 }";
    auto record = parse_json(text);
    ASSERT_OK(record);
    EXPECT_OK(verify_release_manifest(*record, service));
}

TEST_F(SignedRecord, UnreadableKeyFails) {
    ReleaseService broken = service;
    // The PEM framing is intact but the body is not a key, which gives its own text rather than a
    // bad-signature text.
    broken.public_key_pem = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    EXPECT_EQ(error_of(verify_release_manifest(signed_record(key, fields()), broken)), "invalid release public key");
}

TEST_F(SignedRecord, FieldChecks) {
    const std::string base = "https://releases.example.com/releases/";
    struct Case {
        const char* name;
        // A null value removes that field. Any other value replaces it, and the result is signed
        // afresh.
        Json changes;  // merged into the fields, then signed
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"schema 1.0", {{"schema", 1.0}}, kNotForApp},
        {"schema 2", {{"schema", 2}}, kNotForApp},
        {"schema text", {{"schema", "1"}}, kNotForApp},
        {"other product", {{"product", "ravo"}}, kNotForApp},
        {"other platform", {{"platform", "windows-x64"}}, kNotForApp},
        {"beta channel", {{"channel", "beta"}}, kNotForApp},
        {"no version", {{"version", nullptr}}, "Thiếu phiên bản."},
        {"version 1.2", {{"version", "1.2"}}, kBadVersion},
        {"version 1.2.3.4", {{"version", "1.2.3.4"}}, kBadVersion},
        {"version with plus", {{"version", "+1.0.0"}, {"url", base + "+1.0.0/veldaris-+1.0.0-linux-x64.zip"}},
         std::nullopt},
        {"no url", {{"url", 7}}, "Thiếu địa chỉ gói."},
        {"relative url", {{"url", "/releases/1.0.0/veldaris-1.0.0-linux-x64.zip"}}, "relative URL without a base"},
        {"upper-case scheme and host",
         {{"url", "HTTPS://RELEASES.Example.COM/releases/1.0.0/veldaris-1.0.0-linux-x64.zip"}}, std::nullopt},
        {"default port", {{"url", "https://releases.example.com:443/releases/1.0.0/veldaris-1.0.0-linux-x64.zip"}},
         std::nullopt},
        {"other version's path", {{"url", base + "0.9.0/veldaris-0.9.0-linux-x64.zip"}}, kBadUrl},
        {"other host", {{"url", "https://evil.example.com/releases/1.0.0/veldaris-1.0.0-linux-x64.zip"}}, kBadUrl},
        {"other platform's package", {{"url", base + "1.0.0/veldaris-1.0.0-windows-x64.zip"}}, kBadUrl},
        {"with query", {{"url", base + "1.0.0/veldaris-1.0.0-linux-x64.zip?x"}}, kBadUrl},
        {"upper-case sha256", {{"sha256", std::string(64, 'A')}}, kNoHash},
        {"short sha256", {{"sha256", std::string(63, 'a')}}, kNoHash},
        {"no manifest hash", {{"appManifestSha256", nullptr}}, kNoHash},
        {"manifest hash not hex", {{"appManifestSha256", std::string(64, 'g')}}, kNoHash},
        {"bytes at limit", {{"bytes", 536870912}}, std::nullopt},
        {"bytes past limit", {{"bytes", 536870913}}, kBadSize},
        {"bytes 0", {{"bytes", 0}}, kBadSize},
        {"bytes negative", {{"bytes", -1}}, kBadSize},
        {"bytes 100.0", {{"bytes", 100.0}}, kBadSize},
        {"unpacked at limit", {{"unpackedBytes", 1073741824}}, std::nullopt},
        {"unpacked past limit", {{"unpackedBytes", 1073741825}}, kBadSize},
        {"unpacked missing", {{"unpackedBytes", nullptr}}, kBadSize},
    };
    for (const auto& c : cases) {
        Json f = fields();
        for (const auto& [k, v] : c.changes.items()) {
            if (v.is_null()) f.erase(k);
            else f[k] = v;
        }
        auto verified = verify_release_manifest(signed_record(key, f), service);
        if (c.error) {
            EXPECT_EQ(error_of(verified), *c.error) << c.name;
        } else {
            ASSERT_TRUE(verified) << c.name << ": " << error_of(verified);
            EXPECT_TRUE(json_equal(*verified, f)) << c.name;
        }
    }
}

}  // namespace
}  // namespace veldra::test
