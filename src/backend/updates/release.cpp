/*
 * Fetches the release feed and turns it into the update status. update_http_client builds a client
 * whose get adds the user agent. fetch_release_feed runs one blocking GET, with a watchdog thread
 * for an overall deadline, a refusal of error statuses and a size cap. check_for_release runs that
 * fetch on a detached thread and awaits it through a Mailbox. It then verifies the signed record
 * and compares versions, stores the record on the controller, and ends the operation before it
 * patches the status.
 */
#include "backend/updates/release.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "backend/updates/update_controller.hpp"
#include "backend/util/files.hpp"

namespace veldra {

namespace {

constexpr const char* kCheckStopped = "Đã dừng kiểm tra.";
constexpr const char* kFeedTooLarge = "Thông tin cập nhật quá lớn.";

}  // namespace

platform::HttpResult UpdateHttpClient::get(const std::string& url, const Headers& headers,
                                           const std::function<bool(const platform::HttpHead&)>& on_head,
                                           const std::function<bool(std::string_view)>& on_body,
                                           platform::HttpCancel& cancel) const {
    // The caller's headers are copied, so the user agent is appended without changing them.
    Headers all = headers;
    all.emplace_back("User-Agent", std::string("VELDARIS/") + kAppVersion);
    return http_->get(url, all, on_head, on_body, cancel);
}

Result<UpdateHttpClient> update_http_client(std::chrono::milliseconds stall_timeout) {
    platform::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(12);
    options.stall_timeout = stall_timeout;
    auto http = platform::HttpClient::create(options);
    if (!http) return fail(std::move(http.error()));
    return UpdateHttpClient(std::move(*http));
}

Result<std::string> fetch_release_feed(const UpdateHttpClient& client, const std::string& url,
                                       const CancellationToken& token, std::chrono::milliseconds timeout) {
    platform::HttpCancel cancel;
    // Cancelling the token cancels the request; the registration is dropped once the request has
    // returned.
    auto registration = token.on_cancel([&cancel] { cancel.cancel(); });

    // The client knows only silence limits; the request as a whole has its own.
    std::mutex mutex;
    std::condition_variable wake;
    bool finished = false;
    bool timed_out = false;
    // Waits up to timeout for finished. If the request is still running, it sets timed_out and
    // cancels, which the code below reports as a timeout rather than a plain stop.
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!wake.wait_for(lock, timeout, [&] { return finished; })) {
            timed_out = true;
            cancel.cancel();
        }
    });

    std::optional<std::string> refused;
    std::string body;
    bool too_large = false;
    const auto on_head = [&](const platform::HttpHead& head) {
        // Any 4xx or 5xx status stops the transfer; the status error is kept in refused and
        // reported only after the transfer-error check.
        if (head.status >= 400 && head.status <= 599) {
            refused = platform::http_status_error(head.status, url);
            return false;
        }
        if (auto length = head.header("content-length")) {
            std::uint64_t declared = 0;
            // A Content-Length above the limit, or one too large for uint64, stops the transfer
            // early; a value that does not parse is ignored, and the body limit still applies.
            const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
            if ((ec == std::errc() && end == length->data() + length->size() && declared > kReleaseFeedLimit) ||
                ec == std::errc::result_out_of_range) {
                too_large = true;
                return false;
            }
        }
        return true;
    };
    const auto on_body = [&](std::string_view chunk) {
        // Counts bytes as they arrive, so a missing or wrong Content-Length cannot push the body
        // past kReleaseFeedLimit.
        if (body.size() + chunk.size() > kReleaseFeedLimit) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    auto outcome = client.get(url, {}, on_head, on_body, cancel);
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    wake.notify_all();
    watchdog.join();
    registration.reset();

    // A cancelled token wins over whatever the request returned.
    if (token.is_cancelled()) return fail(kCheckStopped);
    if (!outcome) {
        // Cancelled together with timed_out means the watchdog stopped the request, so the message
        // names the time limit.
        if (outcome.error().kind == platform::HttpError::Kind::Cancelled && timed_out) {
            return fail("operation timed out after " + std::to_string(timeout.count()) + " ms");
        }
        return fail(outcome.error().message);
    }
    // refused and too_large are only looked at when the transfer itself did not fail.
    if (refused) return fail(std::move(*refused));
    if (too_large) return fail(kFeedTooLarge);
    return body;
}

// The inner coroutine yields either a status patch or an error, so every path reaches
// end_update_operation and patch_update_status exactly once.
boost::asio::awaitable<void> check_for_release(std::shared_ptr<UpdateController> controller, CancellationToken token) {
    // The outcome is the status patch; the previous "checkedAt" and "release"
    // stay on failure.
    auto outcome = co_await [](std::shared_ptr<UpdateController> controller,
                               CancellationToken token) -> boost::asio::awaitable<Result<Json>> {
        const auto& service = controller->release_service();
        if (!service) co_return fail(kUpdatesNotConfigured);
        auto client = update_http_client();
        if (!client) co_return fail(std::move(client.error()));
        const std::string url = service->feed_url();
        // The request blocks for up to its time limit: on a thread of its own,
        // so it holds up none of the shared blocking work.
        Mailbox<Result<std::string>> mailbox(co_await boost::asio::this_coro::executor);
        // The detached thread owns its own copies of the client, url and token, so nothing it uses
        // lives in this frame; it sends one result.
        std::thread([send = mailbox.sender(), client = std::move(*client), url, token] {
            send(fetch_release_feed(client, url, token));
        }).detach();
        auto body = co_await mailbox.receive();
        if (!body) co_return fail(std::move(body.error()));
        auto record = parse_json(*body);
        if (!record) co_return fail(std::move(record.error()));
        auto signed_part = verify_release_manifest(*record, *service);
        if (!signed_part) co_return fail(std::move(signed_part.error()));
        // verify_release_manifest has already required a parsable string version, so at only
        // reaches a checked member.
        auto version = parse_version(signed_part->at("version").get_ref<const std::string&>());
        auto running = parse_version(kAppVersion);
        // A running version that does not parse also fails the check.
        if (!version || !running) co_return fail(kBadVersion);
        // A cancel that came while the answer was read still wins.
        if (token.is_cancelled()) co_return fail(kCheckStopped);
        // Parts are parsed as numbers, so "10" counts as ten and not as text.
        const bool newer = version_newer(*version, *running);
        // Only a newer release keeps the full record, signature included; otherwise any stored
        // release is cleared.
        controller->set_verified_release(newer ? std::optional<Json>(std::move(*record)) : std::nullopt);
        co_return Json{{"checkedAt", now_ms()},
                       {"error", nullptr},
                       {"release", newer ? std::move(*signed_part) : Json(nullptr)},
                       {"status", newer ? "available" : "current"}};
    }(controller, token);
    // Free before the status shows the end, so whoever sees it can check again.
    controller->end_update_operation();
    controller->patch_update_status(outcome ? *outcome
                                            : Json{{"error", outcome.error().message}, {"status", "check-error"}});
}

}  // namespace veldra
