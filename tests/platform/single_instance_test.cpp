// One copy per identifier and user: the lock, the socket hand-over, peers
// that misbehave, and the checks on the runtime folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/descriptors.hpp"
#include "platform/single_instance.hpp"
#include "support/result_checks.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace veldra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

constexpr const char* kId = "vn.ravo.local";

// What the first copy's handler was given, and on which thread.
class Recorder {
public:
    // The closure holds `this`, so the recorder must outlive every guard that may still call it.
    // The calls come from the listener's own thread (the test checks that the thread differs), so
    // every push is made under the mutex.
    std::function<void(SecondLaunch)> callback() {
        return [this](SecondLaunch launch) {
            std::lock_guard lock(mutex_);
            launches_.push_back(std::move(launch));
            threads_.push_back(std::this_thread::get_id());
        };
    }
    // Returns copies taken under the lock, so the test thread can look while the listener thread
    // may still append.
    std::vector<SecondLaunch> launches() const {
        std::lock_guard lock(mutex_);
        return launches_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    // Mutable so that the const accessors can lock it.
    mutable std::mutex mutex_;
    std::vector<SecondLaunch> launches_;
    std::vector<std::thread::id> threads_;
};

// Defaults: no arguments, working folder "/", the shared identifier and 5 s of retries. Each call
// builds a new callback, but every one of them feeds the same recorder.
Result<InstanceClaim> claim(const fs::path& folder, Recorder& recorder, std::vector<std::string> args = {},
                            std::string working_folder = "/", std::string_view id = kId,
                            std::chrono::milliseconds retry_for = 5s) {
    return claim_single_instance(folder, id, args, working_folder, recorder.callback(), retry_for);
}

// The address is zeroed first and strncpy copies at most sun_path minus one byte, so the path
// always ends in a NUL. A longer path is cut short.
sockaddr_un address_of(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// Gives back an empty UniqueFd when connect fails, which callers test with ASSERT_TRUE.
UniqueFd connect_to(const fs::path& socket_path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = address_of(socket_path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

// What the listener sent before closing the connection; none when it kept
// it open for `timeout`.
std::optional<std::string> reply_until_closed(const UniqueFd& fd, std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The time left is worked out again on each round. A poll that times out, or a deadline
    // already passed, means the peer kept the connection open, so the result is nullopt. A read of
    // 0 (end of stream) or an error returns whatever came before it. A listener that closes
    // without writing therefore yields "", as the malformed-message cases expect.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
        char buffer[64];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Another open file description holding the lock, as another process would.
UniqueFd hold_lock(const fs::path& lock_path) {
    // A second open makes a new open file description. flock locks belong to the description, so
    // this one conflicts with the code under test even inside the same process.
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    // LOCK_NB makes an already-held lock fail the expectation instead of hanging the test.
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
}

// A socket file with nobody listening, as a crashed copy leaves it.
void leave_dead_socket(const fs::path& path) {
    // bind creates the socket file. The descriptor closes on return without ever listening, so
    // later connects to that path are refused.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = address_of(path);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

// The descriptors the process holds (the listing's own is closed again by
// the time they are tested).
std::set<int> open_descriptors() {
    // The listing includes the directory iterator's own descriptor. It is checked again with fcntl
    // once iteration is over and that descriptor has closed, so it drops out.
    std::set<int> listed;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) listed.insert(std::stoi(entry.path().filename()));
    std::set<int> out;
    for (int fd : listed) {
        if (::fcntl(fd, F_GETFD) >= 0) out.insert(fd);
    }
    return out;
}

// Low byte first, for example le32(5) gives the bytes 05 00 00 00.
std::string le32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

// Every argument here is one that a split on spaces, a line break or a NUL-ended string would
// spoil: empty strings at both ends, spaces, non-ASCII text and a newline. The launches are read
// straight after each claim returns, with no wait. So a later claim must return only after the
// first copy's handler has run, and the launches arrive in claim order.
TEST(SingleInstance, ALaterLaunchHandsItsExactArgumentsToTheFirst) {
    TempDir dir;
    Recorder first;
    auto owner = claim(dir.path(), first);
    ASSERT_OK(owner);
    ASSERT_TRUE(owner->guard);
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "vn.ravo.local.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat((dir / "vn.ravo.local.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::vector<std::string> args = {"", "two words", "ünïcødé ✓", "--open=/a b/c.lrc", "line\nbreak", ""};
    Recorder unused;
    auto later = claim(dir.path(), unused, args, "/home/ü ser/my songs");
    ASSERT_OK(later);
    EXPECT_FALSE(later->guard);
    // Nothing at all is a launch too.
    auto bare = claim(dir.path(), unused, {}, "");
    ASSERT_OK(bare);
    EXPECT_FALSE(bare->guard);

    const auto launches = first.launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].args, args);
    EXPECT_EQ(launches[0].working_folder, "/home/ü ser/my songs");
    EXPECT_TRUE(launches[1].args.empty());
    EXPECT_EQ(launches[1].working_folder, "");
    EXPECT_NE(first.threads()[0], std::this_thread::get_id());
    EXPECT_TRUE(unused.launches().empty());
}

TEST(SingleInstance, HoldsOnlyCloseOnExecDescriptorsAndLeaksNone) {
    TempDir dir;
    Recorder first;
    // Taken before the claim, so the descriptors the claim opens can be told apart from those the
    // test process already held.
    const auto before = open_descriptors();
    auto owner = claim(dir.path(), first);
    ASSERT_OK(owner);
    const auto held = open_descriptors();
    EXPECT_GT(held.size(), before.size());
    for (int fd : held) {
        if (before.contains(fd)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd;
    }

    ASSERT_OK(claim(dir.path(), first, {"x"}));
    // The listener may close its side of the handed-over connection a little after the second
    // claim returns, hence the wait of up to 2 s.
    EXPECT_TRUE(test::eventually([&] { return open_descriptors() == held; }, 2s));
    owner->guard.reset();
    // Dropping the guard must close everything at once: this check does not wait.
    EXPECT_EQ(open_descriptors(), before);
}

TEST(SingleInstance, TheNextClaimIsFirstOnceTheGuardIsGone) {
    TempDir dir;
    Recorder first;
    {
        auto owner = claim(dir.path(), first);
        ASSERT_OK(owner);
        ASSERT_TRUE(owner->guard);
    }
    // The socket goes with the guard; the lock file stays for the next copy.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "vn.ravo.local.sock")));
    EXPECT_TRUE(fs::exists(dir / "vn.ravo.local.lock"));

    Recorder next;
    auto again = claim(dir.path(), next);
    ASSERT_OK(again);
    EXPECT_TRUE(again->guard);
    // The first recorder goes with a claim that is not first, so its callback is never used; the
    // launch must reach `next`.
    ASSERT_OK(claim(dir.path(), first, {"to next"}));
    ASSERT_EQ(next.launches().size(), 1u);
    EXPECT_TRUE(first.launches().empty());
}

TEST(SingleInstance, WhateverACrashLeftAtTheSocketPathIsReplaced) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> leave;
    };
    const std::vector<Case> cases = {
        {"plain file", [](const fs::path& p) { test::write_file(p, "junk"); }},
        {"socket nobody listens on", leave_dead_socket},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The debris is placed while the lock is free, so the claim must clear the path and bind
        // anew instead of trying to hand over.
        c.leave(dir / "vn.ravo.local.sock");
        Recorder first;
        auto owner = claim(dir.path(), first);
        ASSERT_OK(owner);
        ASSERT_TRUE(owner->guard);
        auto later = claim(dir.path(), first, {"after crash"});
        ASSERT_OK(later);
        EXPECT_FALSE(later->guard);
        EXPECT_EQ(first.launches().size(), 1u);
    }
}

TEST(SingleInstance, DifferentIdentifiersDoNotInterfere) {
    TempDir dir;
    // A different identifier gives its own socket and lock names in the same folder.
    const std::string profile = "vn.ravo.local.profile0123456789ab";
    Recorder plain, profiled;
    auto a = claim(dir.path(), plain);
    auto b = claim(dir.path(), profiled, {}, "/", profile);
    ASSERT_OK(a);
    ASSERT_OK(b);
    EXPECT_TRUE(a->guard);
    EXPECT_TRUE(b->guard);

    Recorder unused;
    ASSERT_OK(claim(dir.path(), unused, {"for profile"}, "/", profile));
    ASSERT_EQ(profiled.launches().size(), 1u);
    EXPECT_EQ(profiled.launches()[0].args, std::vector<std::string>{"for profile"});
    EXPECT_TRUE(plain.launches().empty());

    // Ending one leaves the other claimed.
    a->guard.reset();
    // Ending the plain claim must leave the profile's claim in place, so this later claim hands
    // over instead of winning.
    auto b_again = claim(dir.path(), unused, {}, "/", profile);
    ASSERT_OK(b_again);
    EXPECT_FALSE(b_again->guard);
}

TEST(SingleInstance, MalformedMessagesAreDroppedAndTheListenerCarriesOn) {
    TempDir dir;
    Recorder first;
    auto owner = claim(dir.path(), first);
    ASSERT_OK(owner);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The frames these cases build are "VSL1", a le32 body length, then fields that each start
    // with a le32 length. In "wrong magic", 5 is 4 length bytes plus "/". In "field longer than
    // the body", 6 = 4 + 2 but the field claims 3. In "field length cut short", 7 = 4 + 1 + 2
    // leaves only two bytes for the next length. 1u << 20 is 1 MiB.
    const std::vector<Case> cases = {
        {"nothing", ""},
        {"text", "GET / HTTP/1.1\r\n\r\n"},
        {"wrong magic", "XXXX" + le32(5) + le32(1) + "/"},
        {"length over the cap", "VSL1" + le32(1u << 20)},
        {"shorter than announced", "VSL1" + le32(10) + le32(1)},
        {"field longer than the body", "VSL1" + le32(6) + le32(3) + "/a"},
        {"field length cut short", "VSL1" + le32(7) + le32(1) + "/" + std::string("\x01\x00", 2)},
        {"no working folder", "VSL1" + le32(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = connect_to(dir / "vn.ravo.local.sock");
        ASSERT_TRUE(peer);
        // MSG_NOSIGNAL keeps a listener that has already closed from raising SIGPIPE in the test.
        ASSERT_EQ(::send(peer.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        ::shutdown(peer.get(), SHUT_WR);
        // Closed without the acknowledgement.
        EXPECT_EQ(reply_until_closed(peer, 3s), std::optional<std::string>(""));
    }
    EXPECT_TRUE(first.launches().empty());

    ASSERT_OK(claim(dir.path(), first, {"proper"}));
    ASSERT_EQ(first.launches().size(), 1u);
    EXPECT_EQ(first.launches()[0].args, std::vector<std::string>{"proper"});
}

TEST(SingleInstance, AStalledPeerIsCutOffAndDoesNotBlockLaterLaunches) {
    TempDir dir;
    Recorder first;
    auto owner = claim(dir.path(), first);
    ASSERT_OK(owner);
    auto stalled = connect_to(dir / "vn.ravo.local.sock");
    ASSERT_TRUE(stalled);
    // Three bytes of the four-byte magic, and the connection is then left open.
    ASSERT_EQ(::send(stalled.get(), "VSL", 3, MSG_NOSIGNAL), 3);

    const auto start = std::chrono::steady_clock::now();
    auto later = claim(dir.path(), first, {"waited"});
    ASSERT_OK(later);
    // A listener that served this launch only after the stalled peer ran out its 2 s would still
    // pass. Serialising behind a longer wait would not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    ASSERT_EQ(first.launches().size(), 1u);
    // The stalled connection must be closed, with no reply, within one more second.
    EXPECT_EQ(reply_until_closed(stalled, 1s), std::optional<std::string>(""));
}

// The listener gives a peer 2 s from its connection to send its whole
// message. A guard that waited for that to run out could not end sooner;
// one that ends within it did not wait.
TEST(SingleInstance, TheGuardEndsPromptlyWhileAPeerStalls) {
    // Matches the listener's per-peer read limit described in the comment above.
    constexpr auto kPeerReadLimit = 2s;
    TempDir dir;
    Recorder first;
    auto owner = claim(dir.path(), first);
    ASSERT_OK(owner);
    const auto connected = std::chrono::steady_clock::now();
    auto stalled = connect_to(dir / "vn.ravo.local.sock");
    ASSERT_TRUE(stalled);
    ASSERT_EQ(::send(stalled.get(), "VSL1", 4, MSG_NOSIGNAL), 4);
    std::this_thread::sleep_for(100ms);  // let the listener start reading it

    // The reset is measured from the moment of connecting. It must therefore return before the
    // listener's read limit for this peer could have run out.
    owner->guard.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - connected, kPeerReadLimit);
    EXPECT_TRUE(first.launches().empty());
}

TEST(SingleInstance, ALockHolderThatNeverListensFailsTheLaunchAfterItsRetries) {
    struct Case {
        const char* name;
        bool dead_socket;
    };
    // In both cases the lock is held elsewhere, and the claim must treat the holder as not
    // answering.
    for (const Case c : {Case{"no socket file", false}, Case{"socket nobody listens on", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto holder = hold_lock(dir / "vn.ravo.local.lock");
        if (c.dead_socket) leave_dead_socket(dir / "vn.ravo.local.sock");
        Recorder recorder;
        const auto start = std::chrono::steady_clock::now();
        // 300 ms of retries: the failure must take at least that long, and well under the 5 s
        // default.
        auto later = claim(dir.path(), recorder, {"x"}, "/", kId, 300ms);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(later);
        EXPECT_NE(later.error().message.find("does not answer"), std::string::npos) << later.error().message;
        EXPECT_GE(took, 300ms);
        // A launch that kept to the 5 s of retries it has by default, or never
        // gave up, takes 5 s at least.
        EXPECT_LT(took, 5s);
    }
}

TEST(SingleInstance, ALaterLaunchTakesOverWhenTheLockIsReleasedWhileItRetries) {
    TempDir dir;
    // The releaser drops this descriptor after 200 ms, well inside the claim's 3 s of retries.
    auto holder = hold_lock(dir / "vn.ravo.local.lock");
    std::thread releaser([&] {
        std::this_thread::sleep_for(200ms);
        holder.reset();
    });
    Recorder recorder;
    auto claimed = claim(dir.path(), recorder, {}, "/", kId, 3s);
    releaser.join();
    ASSERT_OK(claimed);
    EXPECT_TRUE(claimed->guard);
}

TEST(SingleInstance, RefusesUnusableIdentifiersAndOversizedLaunches) {
    TempDir dir;
    Recorder recorder;
    // An empty identifier, one with a slash, one with an embedded NUL (the explicit length keeps
    // all three bytes) and one of 200 characters.
    for (const std::string& id : {std::string(), std::string("a/b"), std::string("a\0b", 3), std::string(200, 'x')}) {
        SCOPED_TRACE(id.size());
        EXPECT_FALSE(claim(dir.path(), recorder, {}, "/", id));
    }
    // Refusal happens before anything is created in the folder.
    EXPECT_TRUE(fs::is_empty(dir.path()));

    auto owner = claim(dir.path(), recorder);
    ASSERT_OK(owner);
    // 70 KiB is refused and 60 KiB is accepted, so the cap on a launch lies between them. Nothing
    // reaches the handler for the refused one.
    auto huge = claim(dir.path(), recorder, {std::string(70 * 1024, 'a')});
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().message.find("too long"), std::string::npos) << huge.error().message;
    EXPECT_TRUE(recorder.launches().empty());
    // Just under the cap still goes through.
    ASSERT_OK(claim(dir.path(), recorder, {std::string(60 * 1024, 'a')}));
    EXPECT_EQ(recorder.launches().size(), 1u);
}

TEST(RuntimeFolder, OnlyAPrivateFolderOfThisUserIsAccepted) {
    TempDir dir;
    fs::create_directory(dir / "good");
    ::chmod((dir / "good").c_str(), 0700);
    fs::create_directory_symlink(dir / "good", dir / "link");
    test::write_file(dir / "file", "");
    struct Case {
        std::string name;
        bool accepted;
    };
    // A missing folder is accepted, and then, as checked below, exists with mode 0700. A missing
    // parent is refused, as are a symlink and a plain file.
    std::vector<Case> cases = {
        {"good", true},
        {"missing", true},
        {"link", false},
        {"file", false},
        {"missing-parent/child", false},
    };
    // Each of these gives the group or others some access, and each must be refused.
    const std::pair<const char*, mode_t> modes[] = {
        {"mode777", 0777}, {"mode750", 0750}, {"mode705", 0705}, {"mode701", 0701}, {"mode710", 0710}};
    for (const auto& [name, mode] : modes) {
        fs::create_directory(dir / name);
        ::chmod((dir / name).c_str(), mode);
        cases.push_back({name, false});
    }
    // chown to another user needs root, so this case runs only then.
    if (::geteuid() == 0) {
        fs::create_directory(dir / "others");
        ::chmod((dir / "others").c_str(), 0700);
        ASSERT_EQ(::chown((dir / "others").c_str(), 1, 1), 0);
        cases.push_back({"others", false});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = checked_private_folder(dir / c.name);
        EXPECT_EQ(checked.has_value(), c.accepted) << test::error_of(checked);
        if (!c.accepted) continue;
        // The path comes back as given, not resolved to another form.
        EXPECT_EQ(*checked, dir / c.name);
        struct stat st {};
        ASSERT_EQ(::lstat(checked->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST(RuntimeFolder, XdgRuntimeDirWhenUsableElseAPrivateFolderUnderTmp) {
    // The variable and whether the fallback folder existed are saved so the test can put both back
    // at the end.
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> original = saved ? std::optional<std::string>(saved) : std::nullopt;
    // The fallback folder, one per effective user id under /tmp.
    const fs::path fallback = "/tmp/veldaris-" + std::to_string(::geteuid());
    const bool fallback_existed = fs::exists(fs::symlink_status(fallback));
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> value;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"set", dir.path().string(), dir.path()},
        {"unset", std::nullopt, fallback},
        {"empty", "", fallback},
        {"relative", "run/user", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) {
            ::setenv("XDG_RUNTIME_DIR", c.value->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        auto folder = user_runtime_folder();
        ASSERT_OK(folder);
        EXPECT_EQ(*folder, c.expected);
    }
    // The cases that fell back must have left that folder as a directory owned by this user, with
    // mode 0700.
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    if (original) {
        ::setenv("XDG_RUNTIME_DIR", original->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    // Only a folder this test created is removed. rmdir leaves it in place if it is not empty.
    if (!fallback_existed) ::rmdir(fallback.c_str());
}

}  // namespace
}  // namespace veldra::platform
