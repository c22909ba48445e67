/*
 * Keeps one running copy per identifier and user through an exclusive flock on a lock file and a
 * Unix stream socket beside it. claim_single_instance tries the lock on every round. The winner
 * goes through become_first, which binds the socket and starts a ListeningGuard. The guard's
 * thread accepts one connection at a time, checks the peer's uid, reads one framed launch message,
 * passes it to the callback and answers with one byte. A later launch encodes its arguments once
 * and hand_over sends them, retrying every 50 ms while the socket is absent, refusing or closed,
 * until the reply arrives or retry_for runs out. The guard's eventfd, written once and never read,
 * stops the thread, and its destructor removes the socket before letting go of the lock.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/descriptors.hpp"

namespace veldra::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A launch message: magic, body length, then the working folder and each
// argument as length-prefixed byte strings. Lengths are 32-bit little-endian.
constexpr std::string_view kMagic = "VSL1";
// Four magic bytes then the 32-bit body length; serve reads exactly this much before trusting the
// length.
constexpr std::size_t kHeaderSize = 8;
// Caps the whole message, header included: encode_launch refuses more, and serve drops any body
// longer than 65528 bytes (65536 minus the header).
constexpr std::size_t kMaxMessage = 64 * 1024;
// A peer that stalls mid-message must not hold the listener for long.
constexpr auto kReadTimeout = 2s;
// One deadline covers both sending and awaiting the reply in hand_over, so a handler that runs
// longer makes the later launch fail with ETIMEDOUT.
constexpr auto kReplyTimeout = 5s;
// Pause between handover rounds; with the default five-second retry_for that allows at most about
// a hundred rounds.
constexpr auto kRetryEvery = 50ms;
// The only byte that counts as delivered; any other single byte is treated as a peer that closed.
constexpr char kReply = 'k';

std::string os_text(int code) { return std::error_code(code, std::system_category()).message(); }

// Byte order is fixed whatever the host's: 11 becomes the bytes 0x0b, 0, 0, 0.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads the first four bytes only, so callers make sure four are there; the cast through unsigned
// char keeps a byte such as 0xff from sign-extending into the high bits.
std::uint32_t get_u32(std::string_view in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

std::optional<std::string> encode_launch(const std::vector<std::string>& args, const std::string& working_folder) {
    // Counted up front with the header, so the limit matches serve's check: args {"a"} with
    // working folder "/h" give 8 + 4 + 2 + 4 + 1 = 19 bytes, of which 11 are body.
    std::size_t size = kHeaderSize + 4 + working_folder.size();
    for (const auto& a : args) size += 4 + a.size();
    if (size > kMaxMessage) return std::nullopt;
    std::string body;
    body.reserve(size - kHeaderSize);
    put_u32(body, static_cast<std::uint32_t>(working_folder.size()));
    body += working_folder;
    for (const auto& a : args) {
        put_u32(body, static_cast<std::uint32_t>(a.size()));
        body += a;
    }
    std::string out(kMagic);
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

std::optional<SecondLaunch> decode_launch(std::string_view body) {
    std::vector<std::string> fields;
    // Fields are taken until the body is used up; a truncated prefix or a length running past the
    // end rejects the whole message. Zero-length fields are kept, so an empty argument survives
    // the trip.
    while (!body.empty()) {
        if (body.size() < 4) return std::nullopt;
        const std::uint32_t length = get_u32(body);
        body.remove_prefix(4);
        if (length > body.size()) return std::nullopt;
        fields.emplace_back(body.substr(0, length));
        body.remove_prefix(length);
    }
    // The working folder is always there, even when empty.
    if (fields.empty()) return std::nullopt;
    SecondLaunch launch;
    launch.working_folder = std::move(fields.front());
    // Every field after the first is an argument, in the order sent; a body holding only the
    // folder gives no arguments.
    launch.args.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
    return launch;
}

int remaining_ms(Clock::time_point deadline) {
    // Rounded up, so 0.3 ms left becomes 1 ms rather than a zero time-out that would make poll
    // return at once; a passed deadline gives 0, which poll treats as a single check.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until `deadline`; false on time-out, on an
// error, or when `wake` (if any) becomes readable first.
bool wait_for(int fd, short events, Clock::time_point deadline, int wake = -1) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int n = ::poll(fds, wake >= 0 ? 2 : 1, remaining_ms(deadline));
        if (n < 0 && errno == EINTR) continue;
        // n == 0 is the time-out.
        if (n <= 0) return false;
        // The wake descriptor wins even when fd is ready at the same moment.
        if (wake >= 0 && fds[1].revents) return false;
        // POLLERR or POLLHUP also count as ready here; the recv or send that follows then reports
        // the end or the error.
        return fds[0].revents != 0;
    }
}

// Exactly `length` bytes from a non-blocking socket, or none.
bool read_exact(int fd, std::string& out, std::size_t length, Clock::time_point deadline, int wake) {
    const std::size_t start = out.size();
    // Appends after whatever out already holds, receiving straight into the space resized for it.
    out.resize(start + length);
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::recv(fd, out.data() + start + got, length - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            // The peer closed before sending all it announced.
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Only a would-block wait consults the deadline and the wake descriptor; data already
            // queued is read without them.
            if (!wait_for(fd, POLLIN, deadline, wake)) return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// 0 once all bytes are sent, else the error (ETIMEDOUT past `deadline`).
int write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(fd, POLLOUT, deadline)) return ETIMEDOUT;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The path needs room for its terminating NUL: with Linux's 108-byte sun_path, 107 characters
    // fit and 108 are refused.
    if (text.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// EINTR-proof flock(LOCK_EX | LOCK_NB): true when taken, false when another
// open file holds it, errno set otherwise.
std::optional<bool> try_lock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        // errno is left as the call set it, and claim_single_instance reports it right away.
        if (errno != EINTR) return std::nullopt;
    }
}

// Owns what the first copy holds: the exclusive lock, the listening socket, the eventfd that stops
// the thread, and the thread serving later launches; the destructor releases them in a fixed
// order.
class ListeningGuard final : public InstanceGuard {
public:
    ListeningGuard(UniqueFd lock, UniqueFd listener, UniqueFd wake, std::filesystem::path socket_path,
                   std::function<void(SecondLaunch)> on_second)
        : lock_(std::move(lock)),
          listener_(std::move(listener)),
          wake_(std::move(wake)),
          socket_path_(std::move(socket_path)),
          on_second_(std::move(on_second)) {}

    void start() {
        // Kept out of the constructor so the thread only starts on a fully built guard;
        // std::thread may throw std::system_error here, which become_first reports.
        thread_ = std::thread([this] { listen_loop(); });
    }

    ~ListeningGuard() override {
        // The eventfd is never read, so after this one write it stays readable: the loop's poll
        // returns, and any wait inside serve stops too.
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        // Joined before the listener closes, since the thread still polls and accepts on it; when
        // start never ran or failed there is nothing to join.
        if (thread_.joinable()) thread_.join();
        listener_.reset();
        // Still under the lock, so this can only be our own socket.
        ::unlink(socket_path_.c_str());
        // Released last, so a copy retrying in claim_single_instance takes the lock only once this
        // socket is gone, and then binds its own.
        lock_.reset();
    }

private:
    void listen_loop() {
        for (;;) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            // No time-out: only a signal, the wake descriptor or a connection ends the wait.
            const int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Any other poll error ends the thread; the lock stays held until the guard is
                // destroyed.
                return;
            }
            if (fds[1].revents) return;
            if (!fds[0].revents) continue;
            // The listener is non-blocking, so a connection that vanished between poll and accept
            // gives EAGAIN and a new round instead of a stuck thread; the accepted socket is
            // non-blocking too, as read_exact expects.
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!connection) {
                // Out of descriptors leaves the connection queued and the
                // listener readable: pause rather than spin.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    pollfd wake{wake_.get(), POLLIN, 0};
                    // Waiting on the wake descriptor alone for 100 ms keeps the pause from holding
                    // up the guard's destructor.
                    if (::poll(&wake, 1, 100) > 0) return;
                }
                continue;
            }
            // Served on this thread: a second connection waits in the backlog until this one is
            // done, bounded by kReadTimeout plus the handler's time.
            serve(connection.get());
        }
    }

    void serve(int fd) {
        // SO_PEERCRED fills this with the credentials the peer had when it connected; a mismatch
        // closes the connection unread, which the sender sees as Closed.
        ucred peer{};
        socklen_t size = sizeof peer;
        // Only this user's launches; anyone else is not even read.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) return;

        // One deadline for header and body together, so a peer dribbling bytes cannot stretch it
        // piece by piece.
        const auto deadline = Clock::now() + kReadTimeout;
        std::string header;
        if (!read_exact(fd, header, kHeaderSize, deadline, wake_.get())) return;
        // A wrong magic drops the connection without a reply.
        if (std::string_view(header).substr(0, kMagic.size()) != kMagic) return;
        const std::uint32_t length = get_u32(std::string_view(header).substr(kMagic.size()));
        // Bounds the body before allocating it: 65528 bytes at most, the same limit encode_launch
        // applies to the whole message.
        if (length > kMaxMessage - kHeaderSize) return;
        std::string body;
        if (!read_exact(fd, body, length, deadline, wake_.get())) return;
        auto launch = decode_launch(body);
        if (!launch) return;

        // Without a handler the launch is dropped but still answered below, so the sender ends as
        // delivered.
        if (on_second_) {
            // A throwing handler must not take the listener (and the
            // process) down with it.
            try {
                on_second_(std::move(*launch));
            } catch (...) {
            }
        }
        (void)::send(fd, &kReply, 1, MSG_NOSIGNAL);
    }

    UniqueFd lock_;
    UniqueFd listener_;
    // Also handed to read_exact, so a stalled peer cannot delay shutdown.
    UniqueFd wake_;
    std::filesystem::path socket_path_;
    std::function<void(SecondLaunch)> on_second_;
    std::thread thread_;
};

// We hold the lock: listen on the socket, replacing whatever a crashed copy
// left at its path.
Result<InstanceClaim> become_first(UniqueFd lock, const std::filesystem::path& socket_path,
                                   const sockaddr_un& address, std::function<void(SecondLaunch)> on_second) {
    const auto failed = [&](const char* what) {
        // errno is copied first, so the unlink done after building the error cannot overwrite the
        // cause it reports.
        const int code = errno;
        return fail(Error{"Could not " + std::string(what) + " " + socket_path.string(), {os_text(code)}});
    };
    // ENOENT just means nothing is left over; any socket there belongs to a copy that no longer
    // holds the lock, and bind would fail with EADDRINUSE while it stays.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) return failed("remove the stale instance socket");
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return failed("create the instance socket");
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failed("bind the instance socket to");
    // chmod comes before listen, and connecting to a socket that is bound but not listening is
    // refused, so no launch gets through before the mode is narrowed.
    if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener.get(), SOMAXCONN) != 0) {
        auto error = failed("listen on the instance socket");
        ::unlink(socket_path.c_str());
        return error;
    }
    // Non-blocking and never read; it only signals the listener thread to stop.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        auto error = failed("start listening on the instance socket");
        ::unlink(socket_path.c_str());
        return error;
    }
    auto guard = std::make_unique<ListeningGuard>(std::move(lock), std::move(listener), std::move(wake), socket_path,
                                                  std::move(on_second));
    try {
        guard->start();
    } catch (const std::system_error& e) {
        // The guard's destructor removes the socket and releases the lock.
        return fail(Error{"Could not start the instance listener", {e.what()}});
    }
    return InstanceClaim{std::move(guard)};
}

// Delivered ends the later launch with an empty claim and Failed ends it with an error;
// NotListening and Closed are retried until retry_for runs out.
enum class Handoff { Delivered, NotListening, Closed, Failed };

// One attempt to hand the launch to the first copy. NotListening while it
// has the lock but no socket yet; Closed when it went away before answering.
Handoff hand_over(const sockaddr_un& address, const std::string& message, int& error) {
    // Non-blocking, so a full backlog shows up as EAGAIN instead of a connect that waits.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = errno;
        return Handoff::Failed;
    }
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error = errno;
        // EAGAIN: its backlog is full for now.
        if (error == ENOENT || error == ECONNREFUSED || error == EAGAIN) return Handoff::NotListening;
        return Handoff::Failed;
    }
    const auto deadline = Clock::now() + kReplyTimeout;
    if (const int sent = write_all(fd.get(), message, deadline)) {
        // The first copy closing mid-send, as serve does on a bad header or an oversized body, is
        // treated as one that went away.
        if (sent == EPIPE || sent == ECONNRESET) return Handoff::Closed;
        error = sent;
        return Handoff::Failed;
    }
    for (;;) {
        char byte = 0;
        const ssize_t n = ::recv(fd.get(), &byte, 1, 0);
        if (n == 1 && byte == kReply) return Handoff::Delivered;
        // A wrong byte or a close without the reply counts as Closed and is retried.
        if (n == 1 || n == 0) return Handoff::Closed;
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return Handoff::Closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno;
            return Handoff::Failed;
        }
        // Shares the deadline set before sending, so ETIMEDOUT here means sending plus the first
        // copy's handler took over five seconds.
        if (!wait_for(fd.get(), POLLIN, deadline)) {
            error = ETIMEDOUT;
            return Handoff::Failed;
        }
    }
}

}  // namespace

Result<std::filesystem::path> checked_private_folder(const std::filesystem::path& folder) {
    const std::string name = folder.string();
    // EEXIST is accepted because the checks below decide whether an existing entry will do;
    // mkdir's 0700 can only be narrowed by the umask.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(Error{"Could not create the runtime folder " + name, {os_text(errno)}});
    }
    struct stat st {};
    // lstat, so a link at this path is examined itself, not what it points to.
    if (::lstat(folder.c_str(), &st) != 0) {
        return fail(Error{"Could not inspect the runtime folder " + name, {os_text(errno)}});
    }
    if (S_ISLNK(st.st_mode)) return fail("The runtime folder " + name + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return fail("The runtime folder " + name + " is not a folder");
    if (st.st_uid != ::geteuid()) return fail("The runtime folder " + name + " belongs to another user");
    // Any group or other bit refuses: 0750 leaves 050 here and fails, while 0700 leaves 0.
    if (st.st_mode & 077) return fail("The runtime folder " + name + " is open to other users");
    return folder;
}

Result<std::filesystem::path> user_runtime_folder() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg) {
        std::filesystem::path given(xdg);
        // A set, absolute XDG_RUNTIME_DIR is returned unchecked; an empty or relative one falls
        // through to the /tmp folder, /tmp/veldaris-1000 for effective uid 1000.
        if (given.is_absolute()) return given;
    }
    return checked_private_folder(std::filesystem::path("/tmp") / ("veldaris-" + std::to_string(::geteuid())));
}

std::optional<UniqueFd> hold_idle_instance(const std::filesystem::path& runtime_folder, std::string_view identifier,
                                           std::error_code& ec) {
    ec.clear();
    // Rejected as in claim_single_instance, so a valid identifier names the same lock file it
    // uses.
    if (identifier.empty() || identifier.find('/') != std::string_view::npos ||
        identifier.find('\0') != std::string_view::npos) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    const auto lock_path = runtime_folder / (std::string(identifier) + ".lock");
    // Created when missing, never opened through a link (O_NOFOLLOW).
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        ec = std::error_code(errno, std::system_category());
        return std::nullopt;
    }
    // Shared: two starts may both look; a running copy holds it exclusively.
    for (;;) {
        // A shared lock conflicts only with the exclusive one a running copy holds, and while held
        // it makes every starting copy's try_lock fail.
        if (::flock(lock.get(), LOCK_SH | LOCK_NB) == 0) return lock;
        if (errno == EINTR) continue;
        // EWOULDBLOCK means a copy runs: none is returned with ec left clear.
        if (errno != EWOULDBLOCK) ec = std::error_code(errno, std::system_category());
        return std::nullopt;
    }
}

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& runtime_folder, std::string_view identifier,
                                            const std::vector<std::string>& args, const std::string& working_folder,
                                            std::function<void(SecondLaunch)> on_second,
                                            std::chrono::milliseconds retry_for) {
    if (identifier.empty() || identifier.find('/') != std::string_view::npos ||
        identifier.find('\0') != std::string_view::npos) {
        return fail("The application identifier is not usable as a file name");
    }
    const auto lock_path = runtime_folder / (std::string(identifier) + ".lock");
    const auto socket_path = runtime_folder / (std::string(identifier) + ".sock");
    // Checked before any file is touched, so an over-long path fails without creating the lock
    // file.
    const auto address = socket_address(socket_path);
    if (!address) return fail("The instance socket path " + socket_path.string() + " is too long");

    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return fail(Error{"Could not open the lock file " + lock_path.string(), {os_text(errno)}});

    // Encoded only once another copy is found running, so the first copy never builds it and
    // over-long arguments fail only a later launch.
    std::optional<std::string> message;
    // A retry_for of zero still allows one full round: the lock try and one handover, then the
    // deadline check fails.
    const auto deadline = Clock::now() + retry_for;
    for (;;) {
        // Taken again on every round: the first copy may just have ended.
        const auto locked = try_lock(lock.get());
        if (!locked) return fail(Error{"Could not lock " + lock_path.string(), {os_text(errno)}});
        // The lock moves into the guard, which keeps it for the first copy's whole life.
        if (*locked) return become_first(std::move(lock), socket_path, *address, std::move(on_second));

        if (!message) {
            message = encode_launch(args, working_folder);
            if (!message) return fail("The arguments are too long to hand to the running copy");
        }
        int error = 0;
        switch (hand_over(*address, *message, error)) {
        case Handoff::Delivered:
            return InstanceClaim{};
        case Handoff::Failed:
            return fail(Error{"Could not hand the launch to the running copy over " + socket_path.string(),
                              {os_text(error)}});
        case Handoff::NotListening:
        case Handoff::Closed:
            break;
        }
        // Checked after the attempt, so the last round before the deadline still gets its
        // handover.
        if (Clock::now() >= deadline) {
            return fail("Another copy holds " + lock_path.string() + " but does not answer on " +
                        socket_path.string());
        }
        // Never sleeps past the deadline: with 20 ms left the round sleeps 20 ms rather than 50.
        std::this_thread::sleep_for(std::min<Clock::duration>(kRetryEvery, deadline - Clock::now()));
    }
}

}  // namespace veldra::platform
