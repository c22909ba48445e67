/*
 * Checks parse_url by feeding literal inputs and comparing the serialised href, or the exact error
 * message when the input must be refused. Most tests pass a table to expect_cases, which also
 * reparses each accepted href to prove the serialisation is stable. The other tests read the
 * parsed parts directly, check the size limit on a mapping that is never read, and check that
 * check_youtube_url admits only plain https links on a fixed set of hosts.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "backend/util/files.hpp"
#include "backend/util/text.hpp"
#include "backend/util/url.hpp"

namespace veldra {
namespace {

using namespace std::string_literals;

// Errors are compared as text, so each constant must match the parser's message exactly.
constexpr auto kEmptyHost = "empty host";
constexpr auto kBadIdn = "invalid international domain name";
constexpr auto kBadPort = "invalid port number";
constexpr auto kBadIpv4 = "invalid IPv4 address";
constexpr auto kBadIpv6 = "invalid IPv6 address";
constexpr auto kBadDomainChar = "invalid domain character";
constexpr auto kNoBase = "relative URL without a base";
// The only message check_youtube_url adds itself; for input that parse_url refuses, the parser's
// own message comes through unchanged, as the last cases of that test show.
constexpr auto kNotYoutube = "Nhập link YouTube hợp lệ.";

// The expected href is what Node 20's `new URL(input).href` gives. Where
// Node throws, `error` names the reader's failure for the step that refuses.
struct Case {
    std::string input;
    std::string href;
    // Empty means the input must be accepted; any other value means it must be refused with
    // exactly this message.
    std::string error = {};
};

// Every accepted URL must also read back from its own href unchanged.
void expect_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const auto url = parse_url(c.input);
        if (c.error.empty()) {
            // The streamed message is only built when the assertion fails, so url.error() is read
            // only when url holds an error.
            ASSERT_TRUE(url) << quoted_bytes(c.input) << ": " << url.error().message;
            EXPECT_EQ(url->href(), c.href) << quoted_bytes(c.input);
            const auto again = parse_url(url->href());
            ASSERT_TRUE(again) << url->href();
            EXPECT_EQ(again->href(), url->href());
        } else {
            // Likewise, url->href() here only runs when the input was wrongly accepted.
            ASSERT_FALSE(url) << quoted_bytes(c.input) << " -> " << url->href();
            EXPECT_EQ(url.error().message, c.error) << quoted_bytes(c.input);
        }
    }
}

// Scheme names are lower-cased in every case. Special schemes lower-case the host and get a path
// of at least "/"; other schemes keep host and path as written, keep a missing path missing, and a
// one-letter name such as "c" still counts as a scheme.
TEST(ParseUrl, SchemesSpecialAndNot) {
    expect_cases({
        {"HTTP://EXAMPLE.COM", "http://example.com/"},
        {"HtTpS://Example.com/Path/File.TXT", "https://example.com/Path/File.TXT"},
        // Only special schemes get domain hosts; others keep the host as written.
        {"foo://Example.COM/P", "foo://Example.COM/P"},
        {"Foo+Bar-1.x://h/p", "foo+bar-1.x://h/p"},
        {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        {"javascript:alert(1)", "javascript:alert(1)"},
        {"data:text/plain,a b ?x", "data:text/plain,a b ?x"},
        {"c:\\x", "c:\\x"},
        {"foo:", "foo:"},
        {"foo://", "foo://"},
        {"foo:///x", "foo:///x"},
        {"foo:/x", "foo:/x"},
        {"sc:\\../", "sc:\\../"},
        // A path starting "//" without a host is written behind "/." so it
        // does not read back as a host.
        {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
        {"web+demo:/..//x", "web+demo:/.//x"},
    });
}

// A port equal to its special scheme's default is dropped after being read as a number, so "0080"
// counts as 80 and goes. An empty port counts as no port; anything over 65535, however many digits
// it has, and any non-digit is refused.
TEST(ParseUrl, PortsDropTheDefaultAndRefuseNonNumbers) {
    expect_cases({
        {"http://a:80/", "http://a/"},
        {"https://a:443", "https://a/"},
        {"ws://a:80", "ws://a/"},
        {"wss://a:443", "wss://a/"},
        {"ftp://a:21", "ftp://a/"},
        {"http://a:443/", "http://a:443/"},
        {"https://a:80/", "https://a:80/"},
        {"foo://a:443", "foo://a:443"},
        {"http://a:0080", "http://a/"},
        {"http://a:", "http://a/"},
        {"foo://a:/", "foo://a/"},
        {"http://a:65535", "http://a:65535/"},
        {"http://a:0", "http://a:0/"},
        {"http://a:65536", "", kBadPort},
        {"http://a:99999999999999999999", "", kBadPort},
        {"http://a:8a", "", kBadPort},
        {"http://a:-1", "", kBadPort},
        {"http://a:1:2", "", kBadPort},
        {"foo://a:x", "", kBadPort},
        // A file URL has no port: the ":" is part of the host.
        {"file://a:21/x", "", kBadDomainChar},
    });
}

// The last "@" ends the user info, so an earlier "@" and any ":" after the first are escaped. An
// empty user name and password are dropped along with their separators, and user info or a port
// with no host after it fails as an empty host.
TEST(ParseUrl, UserInfoIsEscapedAndNeedsAHost) {
    expect_cases({
        {"http://user:pass@a/", "http://user:pass@a/"},
        {"http://u:p:q@a", "http://u:p%3Aq@a/"},
        {"http://u@v@a", "http://u%40v@a/"},
        {"http://ü:p[]@a", "http://%C3%BC:p%5B%5D@a/"},
        {"http://u;=^|`{}[]@a", "http://u%3B%3D%5E%7C%60%7B%7D%5B%5D@a/"},
        {"http://a b:c d@x", "http://a%20b:c%20d@x/"},
        {"http://@a", "http://a/"},
        {"http://:@a", "http://a/"},
        {"http://:pass@a", "http://:pass@a/"},
        {"http://u:@a", "http://u@a/"},
        {"http://u@", "", kEmptyHost},
        {"http://u@/x", "", kEmptyHost},
        {"http://u@:80", "", kEmptyHost},
        {"http://", "", kEmptyHost},
        {"http:///", "", kEmptyHost},
        {"http://:80", "", kEmptyHost},
        {"foo://@", "", kEmptyHost},
        {"foo://:80", "", kEmptyHost},
    });
}

// Special hosts are percent-decoded and then mapped: full-width letters and the ideographic full
// stop fold to ASCII, soft hyphen and byte order mark vanish, and non-ASCII labels become "xn--"
// labels, while existing "xn--" labels are lower-cased.
TEST(ParseUrl, InternationalDomainNames) {
    expect_cases({
        {"http://ＥＸＡＭＰＬＥ.com/", "http://example.com/"},
        {"http://bücher.de/", "http://xn--bcher-kva.de/"},
        {"http://BÜCHER.DE", "http://xn--bcher-kva.de/"},
        {"http://xn--bcher-kva.de", "http://xn--bcher-kva.de/"},
        {"http://XN--BCHER-KVA.de", "http://xn--bcher-kva.de/"},
        // Non-transitional: "ß" stays a letter of its own.
        {"http://faß.de", "http://xn--fa-hia.de/"},
        {"http://ẞ.com", "http://ss.com/"},
        {"http://münchen。de", "http://xn--mnchen-3ya.de/"},
        {"http://中国.cn", "http://xn--fiqs8s.cn/"},
        {"http://%C3%BC.com", "http://xn--tda.com/"},
        {"http://%EF%BB%BFa.com", "http://a.com/"},
        {"http://a\u00ADb.com", "http://ab.com/"},
        // Browsers apply no hyphen or length rules to plain ASCII names.
        {"http://ab--cd.com", "http://ab--cd.com/"},
        {"http://-x-.com", "http://-x-.com/"},
        {"http://" + std::string(72, 'a') + ".com", "http://" + std::string(72, 'a') + ".com/"},
        {"http://xn--zca.com", "http://xn--zca.com/"},
        // A-labels that are not valid Punycode, or that no label encodes to.
        {"http://xn--a.com", "", kBadIdn},
        {"http://xn--.com", "", kBadIdn},
        {"http://xn--tda_.com", "", kBadIdn},
        // Labels that break UTS #46: a joiner out of context, a leading
        // combining mark, nothing left after mapping, ill-formed UTF-8, and
        // a right-to-left label mixing two kinds of digits.
        {"http://a\u200Cb.com", "", kBadIdn},
        {"http://\u0301a.com", "", kBadIdn},
        {"http://\u00AD/", "", kBadIdn},
        {"http://%FF.com", "", kBadIdn},
        {"http://\xFF.com", "", kBadIdn},
        {"http://\u0627\u06601/", "", kBadIdn},
    });
}

// The forbidden check runs after percent decoding and mapping, so escaped and full-width forms of
// a banned character fail too. The "s" suffix makes a std::string that keeps an embedded NUL,
// which a plain literal would cut off. Non-special hosts are not decoded: they still refuse space,
// "<" and backslash, but keep "%zz" and percent-encode non-ASCII letters.
TEST(ParseUrl, ForbiddenHostCodePoints) {
    expect_cases({
        {"http://a<b", "", kBadDomainChar},
        {"http://a%3Cb", "", kBadDomainChar},
        {"http://a%25b", "", kBadDomainChar},
        {"http://a%2Fb", "", kBadDomainChar},
        {"http://a b/", "", kBadDomainChar},
        {"http://a^b", "", kBadDomainChar},
        {"http://a|b", "", kBadDomainChar},
        {"http://exa%00mple", "", kBadDomainChar},
        {"http://exa\0mple"s, "", kBadDomainChar},
        {"http://ü\0.com"s, "", kBadDomainChar},
        {"http://a\x7F" "b", "", kBadDomainChar},
        // Full-width "<" maps to "<".
        {"http://＜.com", "", kBadDomainChar},
        {"foo://a b", "", kBadDomainChar},
        {"foo://a<b", "", kBadDomainChar},
        {"foo://a\\b", "", kBadDomainChar},
        {"foo://a%zz", "foo://a%zz"},
        {"foo://Ü.COM", "foo://%C3%9C.COM"},
    });
}

TEST(ParseUrl, Ipv4Hosts) {
    expect_cases({
        {"http://192.168.0.1", "http://192.168.0.1/"},
        {"http://0xC0.0250.1", "http://192.168.0.1/"},
        {"http://3232235521", "http://192.168.0.1/"},
        {"http://0x7f.1", "http://127.0.0.1/"},
        {"http://127.1", "http://127.0.0.1/"},
        {"http://0x", "http://0.0.0.0/"},
        {"http://1.2.3.4.", "http://1.2.3.4/"},
        {"http://4294967295", "http://255.255.255.255/"},
        {"http://1.2.65535", "http://1.2.255.255/"},
        {"http://０x７f.1", "http://127.0.0.1/"},
        {"http://%30x7f.1", "http://127.0.0.1/"},
        {"http://4294967296", "", kBadIpv4},
        {"http://0x100000000", "", kBadIpv4},
        {"http://999999999999999999999999", "", kBadIpv4},
        {"http://256.0.0.1", "", kBadIpv4},
        {"http://1.2.3.256", "", kBadIpv4},
        {"http://1.2.65536", "", kBadIpv4},
        {"http://1.2.3.4.5", "", kBadIpv4},
        {"http://1.2.3.4.5.", "", kBadIpv4},
        {"http://09", "", kBadIpv4},
        // A name whose last label is a number is an address, and a broken one.
        {"http://a.1", "", kBadIpv4},
        {"http://a.0x", "", kBadIpv4},
        {"http://1.a", "http://1.a/"},
        {"http://0x1g", "http://0x1g/"},
        {"foo://1.2.3.4.5", "foo://1.2.3.4.5"},
        {"foo://0x7f.1", "foo://0x7f.1"},
    });
}

TEST(ParseUrl, Ipv6Hosts) {
    expect_cases({
        {"http://[::1]", "http://[::1]/"},
        {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
        // The first of the longest zero runs is compressed, never a lone zero.
        {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/"},
        {"http://[1:0:0:2:0:0:3:4]", "http://[1::2:0:0:3:4]/"},
        {"http://[1:0:3:4:5:6:7:8]", "http://[1:0:3:4:5:6:7:8]/"},
        {"http://[0:0:1:0:0:0:0:0]", "http://[0:0:1::]/"},
        {"http://[1:2:3:4:5:6:7:8]", "http://[1:2:3:4:5:6:7:8]/"},
        {"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]/"},
        {"http://[ABCD::EF]", "http://[abcd::ef]/"},
        {"http://[0001:0002::]", "http://[1:2::]/"},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"http://[::1]:80/", "http://[::1]/"},
        {"foo://[::1]", "foo://[::1]"},
        {"http://[::1", "", kBadIpv6},
        {"http://[::1]x", "", kBadIpv6},
        {"http://[]", "", kBadIpv6},
        {"http://[1:2]", "", kBadIpv6},
        {"http://[1:2:3:4:5:6:7:8:9]", "", kBadIpv6},
        {"http://[1::2::3]", "", kBadIpv6},
        {"http://[:1]", "", kBadIpv6},
        {"http://[1:]", "", kBadIpv6},
        {"http://[12345::]", "", kBadIpv6},
        {"http://[g::]", "", kBadIpv6},
        {"http://[::1.2.3]", "", kBadIpv6},
        {"http://[::1.2.3.256]", "", kBadIpv6},
        {"http://[::01.2.3.4]", "", kBadIpv6},
        {"http://[::1.2.3.4.5]", "", kBadIpv6},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]", "", kBadIpv6},
        {"foo://[x]", "", kBadIpv6},
    });
}

// Each component has its own escape set: the path escapes backtick and braces but keeps "^" and
// "|", the query keeps braces and bar, and the fragment escapes backtick, angle brackets, space
// and double quote. Existing escapes, even invalid ones like %zz, are kept, and bytes that are not
// UTF-8 become U+FFFD before escaping.
TEST(ParseUrl, PercentEncodingPerComponent) {
    expect_cases({
        {"http://a/ü?ü#ü", "http://a/%C3%BC?%C3%BC#%C3%BC"},
        {"http://a/a b?c d#e f", "http://a/a%20b?c%20d#e%20f"},
        {"http://a/^x`{}|", "http://a/^x%60%7B%7D|"},
        {"http://a/?x={}|", "http://a/?x={}|"},
        // "'" is escaped in the query of special URLs only.
        {"http://a?q'x#f'`<> \"y", "http://a/?q%27x#f'%60%3C%3E%20%22y"},
        {"foo://a?q'x", "foo://a?q'x"},
        {"http://a/%zz%41", "http://a/%zz%41"},
        {"http://a/\0\x7F"s, "http://a/%00%7F"},
        {"http://a/\uFFFD", "http://a/%EF%BF%BD"},
        {"http://a/\xFF", "http://a/%EF%BF%BD"},
        {"http://a#b#c", "http://a/#b#c"},
    });
}

// A segment of "." or ".." counts in any mix of plain and %2e forms, ".." at the root stays at the
// root, and a final ".." leaves a trailing slash. Longer runs of dots are ordinary names, and in
// special schemes a backslash works as a slash.
TEST(ParseUrl, DotSegmentsAndBackslashes) {
    expect_cases({
        {"http://a/b/c/../d", "http://a/b/d"},
        {"http://a/b/./c", "http://a/b/c"},
        {"http://a/%2e/b/%2E%2e/c", "http://a/c"},
        {"http://a/b/..", "http://a/"},
        {"http://a/b/.%2E?x", "http://a/?x"},
        {"http://a/../../x", "http://a/x"},
        {"http://a/b/...", "http://a/b/..."},
        {"http://a/.x/..y", "http://a/.x/..y"},
        {"foo://x/a/../b", "foo://x/b"},
        {"foo://x/a/..", "foo://x/"},
        // Node 20 gives "foo://x" here; the URL Standard keeps the slash, as
        // for "foo://x/a/..".
        {"foo://x/..", "foo://x/"},
        {"http:\\\\a\\b\\c", "http://a/b/c"},
        {"https:\\/a.com\\x", "https://a.com/x"},
    });
}

// Tab and newline are dropped anywhere, even inside the scheme or host, while leading and trailing
// spaces and control characters are cut off. Without a base, anything that is not an absolute URL
// fails as relative, including a scheme that starts with a digit or holds a space.
TEST(ParseUrl, WhitespaceAndRelativeText) {
    expect_cases({
        {"ht\ttp://a/\nb", "http://a/b"},
        {"http://exa\nmple.com", "http://example.com/"},
        {"\0 \t http://a/b c \x1F\n"s, "http://a/b%20c"},
        {"www.youtube.com/watch?v=x", "", kNoBase},
        {"//host", "", kNoBase},
        {"", "", kNoBase},
        {"/path", "", kNoBase},
        {"1http://a", "", kNoBase},
        {"ht tp://a", "", kNoBase},
    });
}

// A "|" after a drive letter becomes ":", a drive letter in the host place moves into the path,
// and "localhost" in any case becomes an empty host.
TEST(ParseUrl, FileUrls) {
    expect_cases({
        {"file:///C|/x", "file:///C:/x"},
        {"file://c|/x", "file:///c:/x"},
        {"file://host/c|/x", "file://host/c:/x"},
        {"file:c:\\x", "file:///c:/x"},
        {"file://localhost/x", "file:///x"},
        {"file://LOCALHOST/x", "file:///x"},
        // ".." never climbs above the drive.
        {"file:///c:/x/../../..", "file:///c:/"},
        {"file:/x", "file:///x"},
    });
}

TEST(ParseUrl, GivesTheParts) {
    auto url = parse_url("HTTPS://u%41:p@Ex.com:8443/a/b?q=1#f");
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->scheme, "https");
    // User name and password keep their escapes undecoded; only the host is folded.
    EXPECT_EQ(url->username, "u%41");
    EXPECT_EQ(url->password, "p");
    EXPECT_EQ(url->host, "ex.com");
    // The port is held as a number, and only when it is not the scheme's default.
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "q=1");
    EXPECT_EQ(url->fragment, "f");

    url = parse_url("https://ex.com:443");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->port, std::nullopt);
    EXPECT_EQ(url->query, std::nullopt);
    EXPECT_EQ(url->fragment, std::nullopt);

    // An empty query and fragment are kept apart from none.
    url = parse_url("foo://h?#");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path, "");
    EXPECT_EQ(url->query, "");
    EXPECT_EQ(url->fragment, "");
    EXPECT_EQ(url->href(), "foo://h?#");

    url = parse_url("web+demo:/.//x");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, std::nullopt);
    // The "/." in front of the path exists only in the href; the stored path keeps its leading
    // "//" and there is no host.
    EXPECT_EQ(url->path, "//x");
}

TEST(ParseUrl, RefusesTextOver4GiBUnread) {
    // Reserved, never touched: the length alone must refuse it.
    const std::size_t size = (std::size_t{1} << 32) + 1;
    // An anonymous, read-only mapping without reserve costs address space only, so an input of 4
    // GiB plus one byte exists without being filled.
    void* memory = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    // A string_view over the mapping avoids copying it; one byte over 2^32 is enough to cross the
    // limit.
    const auto url = parse_url(std::string_view(static_cast<const char*>(memory), size));
    // Unmapped before the asserts, so that a failing ASSERT cannot return with the mapping still
    // in place.
    munmap(memory, size);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message, "URLs more than 4 GB are not supported");
}

// A link passes only if it parses, uses https, has no user name or password, has no port other
// than the default, and its parsed host is exactly one of the listed names, with no trailing dot.
// Because the check reads the parsed host, text before "@", after a backslash or in %2e escapes
// cannot pass off a different host. The result is the parsed href, so case, the default port,
// full-width letters and spaces come out normalised.
TEST(CheckYoutubeUrl, AcceptsOnlyHttpsLinksOnYoutubeHosts) {
    const std::vector<Case> cases = {
        {"HTTPS://WWW.YouTube.com/watch?v=dQw4w9WgXcQ", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"},
        {"https://youtube.com/watch?v=a", "https://youtube.com/watch?v=a"},
        {"https://m.youtube.com/watch?v=a", "https://m.youtube.com/watch?v=a"},
        {"https://music.youtube.com/watch?v=a", "https://music.youtube.com/watch?v=a"},
        {"https://youtu.be/abc", "https://youtu.be/abc"},
        {"  https://youtu.be/abc \n", "https://youtu.be/abc"},
        {"https://www.youtube.com:443/watch?v=x", "https://www.youtube.com/watch?v=x"},
        {"https://ｙｏｕｔｕｂｅ.com/watch?v=a", "https://youtube.com/watch?v=a"},
        {"https://www.youtube.com/watch?v=a b", "https://www.youtube.com/watch?v=a%20b"},
        {"http://www.youtube.com/watch?v=x", "", kNotYoutube},
        {"https://www.youtube.com:8443/watch?v=x", "", kNotYoutube},
        {"https://user@www.youtube.com/watch?v=x", "", kNotYoutube},
        {"https://:secret@www.youtube.com/watch?v=x", "", kNotYoutube},
        {"https://youtube.com.evil.com/watch?v=x", "", kNotYoutube},
        {"https://evilyoutube.com/watch?v=x", "", kNotYoutube},
        {"https://youtube.comx/watch?v=x", "", kNotYoutube},
        {"https://www.youtube.com./watch?v=x", "", kNotYoutube},
        // The real host is after the last "@", or before a backslash.
        {"https://www.youtube.com@evil.com/watch", "", kNotYoutube},
        {"https://evil.com\\@www.youtube.com/", "", kNotYoutube},
        {"https://www.youtube.com%2eevil.com/", "", kNotYoutube},
        {"www.youtube.com/watch?v=x", "", kNoBase},
        {"", "", kNoBase},
        {"https://", "", kEmptyHost},
        {"https://www.youtube.com:99999/", "", kBadPort},
    };
    for (const auto& c : cases) {
        const auto link = check_youtube_url(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(link) << c.input << ": " << link.error().message;
            EXPECT_EQ(*link, c.href) << c.input;
        } else {
            // *link is only read in the failure message, which runs only when link wrongly holds a
            // value.
            ASSERT_FALSE(link) << c.input << " -> " << *link;
            EXPECT_EQ(link.error().message, c.error) << c.input;
        }
    }
}

}  // namespace
}  // namespace veldra
