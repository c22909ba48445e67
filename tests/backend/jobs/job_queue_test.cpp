// The job queue: who may queue and cancel, the one-at-a-time order, and the
// rule that a job writes its track only while it owns it.
#include <gtest/gtest.h>

#include <string>

#include "backend/jobs/job_queue.hpp"
#include "backend/util/files.hpp"
#include "jobs_fixture.hpp"

namespace veldra {
namespace {

using namespace std::chrono_literals;
using test::JobsApp;
using test::json;

// A finished alignment for the fixture's three lyric lines.
Json aligned_behaviour(double sleep = 0) {
    // Fake aligner behaviour: an LRC for the fixture's three lines, a result with an audio
    // duration and no lines, and a sleep value passed through unchanged.
    return Json{{"lrc", "[00:01.00]a\n[00:02.00]b\n[00:03.00]c\n"},
                {"result", {{"audio_duration", 10}, {"lines", Json::array()}}},
                {"sleep", sleep}};
}

TEST(JobQueue, EnqueueAndCancelRefusals) {
    JobsApp app;
    // Busy statuses carry order 4, so the test can see that a refused enqueue leaves the order
    // untouched.
    for (const char* status : {"queued", "downloading", "aligning"}) {
        app.add_track(status, {{"status", status}, {"jobQueuedOrder", 4}});
    }
    app.add_track("free");
    auto& state = *app.state;

    struct Case {
        const char* name;
        Status result;
        const char* expected;
    };
    // Each call runs while the array is built, in listed order, before any check.
    const Case cases[] = {
        {"enqueue unknown", enqueue_track_job(state, "nope", "align"), "Không tìm thấy bài."},
        {"cancel unknown", cancel_track_job(state, "nope"), "Không tìm thấy bài."},
        {"enqueue queued", enqueue_track_job(state, "queued", "align"), "Bài đang được xử lý."},
        {"enqueue downloading", enqueue_track_job(state, "downloading", "download"), "Bài đang được xử lý."},
        {"enqueue aligning", enqueue_track_job(state, "aligning", "align"), "Bài đang được xử lý."},
    };
    for (const auto& c : cases) EXPECT_EQ(test::error_of(c.result), c.expected) << c.name;
    for (const char* status : {"queued", "downloading", "aligning"}) {
        EXPECT_EQ(app.track(status)["status"], status);
        EXPECT_EQ(app.track(status)["jobQueuedOrder"], 4);
    }
    // No refused enqueue draws an order number from the counter.
    EXPECT_EQ(app.store().job_order_counter, 0u);
    EXPECT_TRUE(state.running_jobs.empty());

    // A second enqueue of a freshly queued track keeps the first order.
    ASSERT_OK(enqueue_track_job(state, "free", "align"));
    EXPECT_EQ(test::error_of(enqueue_track_job(state, "free", "download")), "Bài đang được xử lý.");
    // The order came from a counter that started at 0; the refused second enqueue changed neither
    // the order nor the kind.
    EXPECT_EQ(app.track("free")["jobQueuedOrder"], 1);
    EXPECT_EQ(app.track("free")["jobKind"], "align");
}

TEST(JobQueue, EnqueueWritesTheQueuedRecordAndSendsTheJob) {
    JobsApp app;
    // A failed track with leftover error, failure and timing, plus an unrelated field that must
    // survive the enqueue.
    app.add_track("t1", {{"status", "error"}, {"error", "old"}, {"failure", {{"kind", "worker_failed"}}},
                         {"workflowTiming", {{"outcome", "failed"}, {"queuedAt", 1}}}, {"artist", "kept"}});
    app.add_track("t2", {{"status", "cancelled"}});
    // Starting at 41, the two enqueues take orders 42 and 43.
    app.store().job_order_counter = 41;
    // Read here so the later count covers only the two enqueues.
    app.sent_events();

    const auto before = now_ms();
    ASSERT_OK(enqueue_track_job(*app.state, "t1", "download"));
    ASSERT_OK(enqueue_track_job(*app.state, "t2", "align"));

    const Json t1 = app.track("t1");
    EXPECT_EQ(t1["status"], "queued");
    EXPECT_EQ(t1["jobKind"], "download");
    // The canonical text "42" checks that the order is stored as an integer, not as 42.0.
    EXPECT_EQ(canonical_json(t1["jobQueuedOrder"]), "42");
    EXPECT_TRUE(t1["error"].is_null());
    EXPECT_TRUE(t1["failure"].is_null());
    EXPECT_EQ(canonical_json(t1["workflowProgress"]), R"({"label":"Đang chờ xử lý","stage":"queued"})");
    // Only queuedAt and a null totalSeconds remain; the old outcome is dropped.
    ASSERT_EQ(t1["workflowTiming"].size(), 2u);  // replaced whole
    EXPECT_TRUE(t1["workflowTiming"]["queuedAt"].is_number_unsigned());
    EXPECT_GE(t1["workflowTiming"]["queuedAt"].get<std::uint64_t>(), before);
    EXPECT_TRUE(t1["workflowTiming"]["totalSeconds"].is_null());
    EXPECT_EQ(t1["artist"], "kept");
    EXPECT_EQ(app.track("t2")["jobQueuedOrder"], 43);
    EXPECT_EQ(app.store().job_order_counter, 43u);

    // Queue order is the order the tracks record.
    auto first = app.state->job_queue->try_pop();
    auto second = app.state->job_queue->try_pop();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->track_id, "t1");
    EXPECT_EQ(first->kind, "download");
    EXPECT_EQ(second->track_id, "t2");
    EXPECT_NE(first->job_id, second->job_id);
    // 36 characters is the length of a hyphenated UUID in text form.
    EXPECT_EQ(first->job_id.size(), 36u);
    EXPECT_EQ(app.state->running_jobs.at("t1").job_id, first->job_id);
    // The job token follows the shutdown token.
    app.state->shutdown.cancel();
    EXPECT_TRUE(first->token.is_cancelled());
    EXPECT_EQ(app.sent_events().size(), 2u);
}

TEST(JobQueue, ClosedQueueKeepsTheTrackQueuedForTheNextStart) {
    JobsApp app;
    app.add_track("t1");
    app.sent_events();
    // Closing first means the send fails after the track record is written.
    app.state->job_queue->close();
    EXPECT_EQ(test::error_of(enqueue_track_job(*app.state, "t1", "align")), "Hàng đợi đã đóng.");
    EXPECT_EQ(app.track("t1")["status"], "queued");
    // The queued record and the running entry stay, so a later start can queue the track again; no
    // event is sent for it.
    EXPECT_TRUE(app.has_entry("t1"));
    EXPECT_TRUE(app.sent_events().empty());
}

TEST(JobQueue, TheJobTaskEndingClosesTheQueue) {
    JobsApp app;
    app.add_track("t1");
    // Starts the runner thread; cancelling shutdown makes it end, and joining it makes sure its
    // closing of the queue has happened.
    app.start_queue();
    app.state->shutdown.cancel();
    app.runner.join();
    EXPECT_TRUE(app.state->job_queue->closed());
    EXPECT_EQ(test::error_of(enqueue_track_job(*app.state, "t1", "align")), "Hàng đợi đã đóng.");
}

// Nothing to stop: the cancel succeeds, leaves the stored text as it was and
// still shows the state.
TEST(JobQueue, CancelWithNothingToStopChangesNothing) {
    // None of these statuses is busy, so a cancel has nothing to stop.
    for (const char* status : {"new", "ready", "review", "error", "cancelled"}) {
        SCOPED_TRACE(status);
        JobsApp app;
        app.add_track("t1", {{"status", status}, {"error", "old"}, {"workflowTiming", {{"outcome", "failed"}}}});
        // Reads the raw stored payload, so even a change in formatting or key order would show.
        const auto stored = [&] {
            std::lock_guard lock(app.state->store_mutex);
            auto text = get_track_payload(app.store().connection, "t1");
            return text && *text ? **text : std::string();
        };
        const std::string before = stored();
        app.sent_events();

        ASSERT_OK(cancel_track_job(*app.state, "t1"));
        EXPECT_EQ(stored(), before);
        // One event is still sent, so clients see the current state.
        EXPECT_EQ(app.sent_events().size(), 1u);
        EXPECT_FALSE(app.has_entry("t1"));
        EXPECT_FALSE(app.state->job_queue->try_pop());
    }
}

// A track left busy with no job behind it (made busy from outside, or a job
// whose last writes the store refused) is stopped as a running one is:
// "cancelled", and nothing is queued to run it again.
TEST(JobQueue, CancelOfABusyTrackWithoutAJobSettlesItCancelled) {
    // The tracks are made busy by add_track, with no running entry and nothing queued behind them.
    for (const char* status : {"queued", "downloading", "aligning"}) {
        SCOPED_TRACE(status);
        JobsApp app;
        const Json failure{{"kind", "worker_failed"}, {"exitCode", 1}, {"signal", nullptr}, {"log", "x"}};
        app.add_track("t1", {{"status", status},
                             {"jobKind", "download"},
                             {"jobQueuedOrder", 4},
                             {"error", "old"},
                             {"failure", failure},
                             {"workflowProgress", {{"stage", "download"}}},
                             {"workflowTiming", {{"queuedAt", now_ms() - 5000}, {"startedAt", now_ms() - 4000}}}});
        // Counter and order both 4, to show that the cancel draws no new order.
        app.store().job_order_counter = 4;
        // A runner is active, yet nothing may be queued for it.
        app.start_queue();
        app.sent_events();

        ASSERT_OK(cancel_track_job(*app.state, "t1"));
        const Json t = app.track("t1");
        EXPECT_EQ(t["status"], "cancelled");
        EXPECT_TRUE(t.contains("error") && t["error"].is_null());
        EXPECT_TRUE(t.contains("workflowProgress") && t["workflowProgress"].is_null());
        // The failure stays as it was, while error and workflowProgress are cleared to null.
        EXPECT_EQ(canonical_json(t["failure"]), canonical_json(failure));
        EXPECT_EQ(json_at(t, {"workflowTiming", "outcome"}), "cancelled");
        // queuedAt lies 5000 ms in the past, so the recorded total is at least 5 seconds.
        EXPECT_GE(json_number(json_at(t, {"workflowTiming", "totalSeconds"})), 5.0);
        EXPECT_EQ(t["jobQueuedOrder"], 4);
        EXPECT_EQ(app.store().job_order_counter, 4u);
        EXPECT_FALSE(app.has_entry("t1"));
        EXPECT_FALSE(app.state->job_queue->try_pop());
        EXPECT_FALSE(app.sent_events().empty());
    }

    // A job whose result, failure and cancel the store all refused (a full
    // disk): once the store takes writes again, a second cancel stops the
    // track, and the aligner is not run again.
    JobsApp app;
    app.add_track("t1", {{"media", "/m.mp3"}});
    app.behave("aligner", aligned_behaviour());
    auto& db = app.store().connection;
    const auto exec = [&](const char* sql) {
        std::lock_guard lock(app.state->store_mutex);
        EXPECT_OK(db.exec_batch(sql));
    };
    // The trigger refuses any update to review, error or cancelled and notes the status it
    // refused, so only the finishing writes fail.
    exec("CREATE TABLE refused(status TEXT);"
         "CREATE TRIGGER disk_full BEFORE UPDATE ON tracks "
         "WHEN json_extract(NEW.payload,'$.status') IN ('review','error','cancelled') BEGIN "
         "INSERT INTO refused VALUES(json_extract(NEW.payload,'$.status')); "
         "SELECT RAISE(FAIL,'disk full'); END;");
    const auto refused_errors = [&] {
        std::lock_guard lock(app.state->store_mutex);
        std::int64_t n = 0;
        EXPECT_OK(db.query("SELECT count(*) FROM refused WHERE status='error'", {}, [&](const SqlRow& row) -> Status {
            n = row.integer(0);
            return {};
        }));
        return n;
    };
    app.start_queue();
    ASSERT_OK(enqueue_track_job(*app.state, "t1", "align"));
    // Waits until the job has tried to record its failure after its result was refused; this can
    // take up to 30 seconds.
    ASSERT_TRUE(test::eventually([&] { return refused_errors() > 0; }, 30s));
    // The cancel's own write of "cancelled" is refused too, and the store's message is returned.
    EXPECT_NE(test::error_of(cancel_track_job(*app.state, "t1")).find("disk full"), std::string::npos);
    ASSERT_TRUE(app.wait_done("t1"));
    // Every finishing write was refused, so the stored status is still the one set during the run.
    EXPECT_EQ(app.track("t1")["status"], "aligning");

    exec("DROP TRIGGER disk_full;");
    // With writes accepted again, this cancel settles the track, removes its entry and queues
    // nothing.
    ASSERT_OK(cancel_track_job(*app.state, "t1"));
    EXPECT_EQ(app.track("t1")["status"], "cancelled");
    EXPECT_FALSE(app.has_entry("t1"));
    EXPECT_FALSE(app.state->job_queue->try_pop());
    // One start and one end: the aligner ran only once.
    EXPECT_EQ(app.calls().size(), 2u);  // the one run's start and end
}

// A job whose end the store refuses to record (a full disk): the track must
// not stay busy with nobody behind it. The job keeps its track until the
// record is written once the store takes writes again, or a cancel ends it.
TEST(JobQueue, AFailureTheStoreRefusedIsRecordedOnceItCan) {
    struct Case {
        const char* name;
        bool cancel;
    };
    for (const auto& c : {Case{"space back", false}, Case{"cancelled meanwhile", true}}) {
        SCOPED_TRACE(c.name);
        JobsApp app;
        app.add_track("t1", {{"media", "/m.mp3"}});
        app.behave("aligner", aligned_behaviour());
        auto& db = app.store().connection;
        {
            std::lock_guard lock(app.state->store_mutex);
            // Each refused write is noted, so the test knows it was tried.
            ASSERT_OK(db.exec_batch(
                "CREATE TABLE refused(status TEXT);"
                "CREATE TRIGGER disk_full BEFORE UPDATE ON tracks "
                "WHEN json_extract(NEW.payload,'$.status') IN ('review','error') BEGIN "
                "INSERT INTO refused VALUES(json_extract(NEW.payload,'$.status')); "
                "SELECT RAISE(FAIL,'disk full'); END;"));
        }
        const auto refused = [&](const char* status) {
            std::lock_guard lock(app.state->store_mutex);
            std::int64_t n = 0;
            EXPECT_OK(db.query("SELECT count(*) FROM refused WHERE status=?", {std::string_view(status)},
                               [&](const SqlRow& row) -> Status {
                                   n = row.integer(0);
                                   return {};
                               }));
            return n;
        };
        app.start_queue();
        ASSERT_OK(enqueue_track_job(*app.state, "t1", "align"));
        // Waits until the failure write has been refused at least once, which follows the refused
        // result.
        ASSERT_TRUE(test::eventually([&] { return refused("error") > 0; }, 30s));

        // The result write was tried exactly once and not retried; only the failure record is
        // tried again.
        EXPECT_EQ(refused("review"), 1);
        EXPECT_EQ(app.track("t1")["status"], "aligning");
        EXPECT_TRUE(app.has_entry("t1"));
        // While its end is unrecorded, the job keeps the track busy and its entry, so a new
        // enqueue is refused.
        EXPECT_EQ(test::error_of(enqueue_track_job(*app.state, "t1", "align")), "Bài đang được xử lý.");

        if (c.cancel) {
            // Cancelling while the failure write is being retried ends the job as cancelled, with
            // the error cleared.
            ASSERT_OK(cancel_track_job(*app.state, "t1"));
            ASSERT_TRUE(app.wait_done("t1"));
            const Json t = app.track("t1");
            EXPECT_EQ(t["status"], "cancelled");
            EXPECT_TRUE(t.contains("error") && t["error"].is_null());
        } else {
            {
                std::lock_guard lock(app.state->store_mutex);
                // Once the trigger is dropped, the pending failure record lands, carrying the
                // store's refusal message.
                ASSERT_OK(db.exec_batch("DROP TRIGGER disk_full;"));
            }
            ASSERT_TRUE(app.wait_done("t1"));
            const Json t = app.track("t1");
            EXPECT_EQ(t["status"], "error");
            EXPECT_NE(text_or_empty(t, "error").find("disk full"), std::string::npos) << t.dump();
            EXPECT_TRUE(t.contains("workflowProgress") && t["workflowProgress"].is_null());
            EXPECT_EQ(json_at(t, {"workflowTiming", "outcome"}), "failed");
        }
        // Settled either way: the track takes a new job.
        EXPECT_OK(enqueue_track_job(*app.state, "t1", "align"));
    }
}

TEST(JobQueue, CancelWhileQueuedSkipsTheJob) {
    JobsApp app;
    app.add_track("t1", {{"media", "/m.mp3"}});
    app.add_track("t2", {{"media", "/m.mp3"}});
    app.behave("aligner", aligned_behaviour());
    ASSERT_OK(enqueue_track_job(*app.state, "t1", "align"));
    ASSERT_OK(enqueue_track_job(*app.state, "t2", "align"));
    // The queue is not started yet, so the cancel finds the job still waiting.
    ASSERT_OK(cancel_track_job(*app.state, "t1"));

    const Json cancelled = app.track("t1");
    EXPECT_EQ(cancelled["status"], "cancelled");
    EXPECT_TRUE(cancelled["workflowProgress"].is_null());
    EXPECT_TRUE(cancelled["error"].is_null());
    EXPECT_TRUE(cancelled["failure"].is_null());
    EXPECT_EQ(cancelled["workflowTiming"]["outcome"], "cancelled");
    EXPECT_EQ(cancelled["workflowTiming"]["within30Seconds"], false);
    // The entry stays until the runner reaches the job and skips it.
    EXPECT_TRUE(app.has_entry("t1"));

    app.start_queue();
    ASSERT_TRUE(app.wait_done("t2"));
    EXPECT_FALSE(app.has_entry("t1"));
    // Skipping the cancelled job does not touch its track.
    EXPECT_EQ(canonical_json(app.track("t1")), canonical_json(cancelled));
    EXPECT_EQ(app.track("t2")["status"], "review");
    const auto calls = app.calls();
    ASSERT_EQ(calls.size(), 2u);  // start and end of t2's run only
    // The third argument of the call is the track's media path.
    EXPECT_EQ(calls[0]["args"][2], "/m.mp3");
}

TEST(JobQueue, CancelThenEnqueueAgainRunsOnlyTheNewJob) {
    JobsApp app;
    app.add_track("t1", {{"media", "/m.mp3"}});
    app.behave("aligner", aligned_behaviour());
    ASSERT_OK(enqueue_track_job(*app.state, "t1", "align"));
    const std::string old_id = app.state->running_jobs.at("t1").job_id;
    ASSERT_OK(cancel_track_job(*app.state, "t1"));
    ASSERT_OK(enqueue_track_job(*app.state, "t1", "align"));
    // The new job takes over the running entry under a fresh id, and the order counter moves from
    // 1 to 2.
    EXPECT_NE(app.state->running_jobs.at("t1").job_id, old_id);
    EXPECT_EQ(app.track("t1")["jobQueuedOrder"], 2);

    app.start_queue();
    ASSERT_TRUE(app.wait_done("t1"));
    EXPECT_EQ(app.track("t1")["status"], "review");
    // Two calls: only the new job ran; the cancelled one was skipped.
    EXPECT_EQ(app.calls().size(), 2u);
}

TEST(JobQueue, JobsRunOneAtATimeInQueueOrder) {
    JobsApp app;
    app.behave("aligner", aligned_behaviour(0.3));
    // Queued in an order that is not sorted, so the check sees queue order rather than id order.
    const std::vector<std::string> ids = {"c", "a", "d", "b"};
    for (const auto& id : ids) app.add_track(id, {{"media", "/media/" + id}});
    app.start_queue();
    for (const auto& id : ids) ASSERT_OK(enqueue_track_job(*app.state, id, "align"));
    for (const auto& id : ids) ASSERT_TRUE(app.wait_done(id)) << id;

    const auto calls = app.calls();
    ASSERT_EQ(calls.size(), 2 * ids.size());
    // Calls come in start/end pairs, in queue order, so no run started before the previous one had
    // ended.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(calls[2 * i]["event"], "start");
        EXPECT_EQ(calls[2 * i + 1]["event"], "end");
        EXPECT_EQ(calls[2 * i]["args"][2], "/media/" + ids[i]);
        EXPECT_EQ(calls[2 * i + 1]["args"][2], "/media/" + ids[i]);
        EXPECT_EQ(app.track(ids[i])["status"], "review");
    }
}

TEST(JobQueue, CheckpointRefusesAJobThatNoLongerOwnsItsTrack) {
    JobsApp app;
    app.add_track("t1");
    ASSERT_OK(enqueue_track_job(*app.state, "t1", "align"));
    // Popped by hand, so no runner competes with the checks.
    auto job = *app.state->job_queue->try_pop();

    struct Case {
        const char* name;
        std::function<QueuedJob(QueuedJob)> job;
        std::function<void()> before;
        const char* expected;
    };
    // The cases share one app and run in order; the last two change the running entry for good, so
    // "owner" must come first.
    const Case cases[] = {
        {"owner", [](QueuedJob j) { return j; }, {}, nullptr},
        {"another job id", [](QueuedJob j) { j.job_id = fresh_uuid(); return j; }, {}, "Đã dừng."},
        {"another track", [](QueuedJob j) { j.track_id = "t2"; return j; }, {}, "Đã dừng."},
        {"own token cancelled", [](QueuedJob j) { j.token = CancellationToken(); j.token.cancel(); return j; }, {},
         "Đã dừng."},
        {"entry taken by a newer job", [](QueuedJob j) { return j; },
         [&] { app.state->running_jobs.at("t1").job_id = fresh_uuid(); }, "Đã dừng."},
        {"entry removed", [](QueuedJob j) { return j; }, [&] { app.state->running_jobs.erase("t1"); }, "Đã dừng."},
    };
    for (const auto& c : cases) {
        if (c.before) c.before();
        // A refused save and a refused progress emit must both leave this snapshot exactly as it
        // is.
        const Json stored = app.track("t1");
        Json changed = stored;
        changed["title"] = c.name;
        const auto subject = c.job(job);
        auto saved = save_job_track(*app.state, subject, changed);
        // The progress emit goes through the same ownership check as the save.
        emit_workflow_progress(*app.state, subject, Json{{"stage", c.name}});
        if (c.expected) {
            EXPECT_EQ(test::error_of(saved), c.expected) << c.name;
            EXPECT_EQ(canonical_json(app.track("t1")), canonical_json(stored)) << c.name;
        } else {
            EXPECT_OK(saved);
            EXPECT_EQ(app.track("t1")["title"], c.name);
            EXPECT_EQ(app.track("t1")["workflowProgress"]["stage"], c.name);
        }
    }

    // Shutdown stops every job's writes.
    app.state->running_jobs.insert_or_assign("t1", RunningJob{job.job_id, job.token});
    app.state->shutdown.cancel();
    EXPECT_EQ(test::error_of(save_job_track(*app.state, job, app.track("t1"))), "Đã dừng.");
}

TEST(JobQueue, ACancelAfterTheResultIsSavedKeepsTheResult) {
    JobsApp app;
    app.add_track("t1");
    ASSERT_OK(enqueue_track_job(*app.state, "t1", "align"));
    auto job = *app.state->job_queue->try_pop();
    // The job's final write has landed; the queue has not yet let go of it.
    Json done = app.track("t1");
    done["status"] = "ready";
    done["workflowTiming"] = workflow_timing(done["workflowTiming"], "completed");
    // Saved through the job while it still owns the track, like a final write that lands before
    // the queue lets go.
    ASSERT_OK(save_job_track(*app.state, job, done));
    app.sent_events();

    ASSERT_OK(cancel_track_job(*app.state, "t1"));
    // The job's token is still cancelled, even though the stored result stays as it was.
    EXPECT_TRUE(job.token.is_cancelled());
    EXPECT_EQ(canonical_json(app.track("t1")), canonical_json(done));
    EXPECT_EQ(app.sent_events().size(), 1u);

    // A second cancel of a cancelled track rewrites nothing either.
    app.add_track("t2", {{"media", "/m.mp3"}});
    ASSERT_OK(enqueue_track_job(*app.state, "t2", "align"));
    ASSERT_OK(cancel_track_job(*app.state, "t2"));
    const Json first = app.track("t2");
    // A rewrite after this pause would carry different timing, so an identical record shows that
    // nothing was written.
    std::this_thread::sleep_for(5ms);
    ASSERT_OK(cancel_track_job(*app.state, "t2"));
    EXPECT_EQ(canonical_json(app.track("t2")), canonical_json(first));
}

TEST(JobQueue, ATrackDeletedWhileQueuedIsLeftAlone) {
    JobsApp app;
    app.add_track("t1", {{"media", "/m.mp3"}});
    ASSERT_OK(enqueue_track_job(*app.state, "t1", "align"));
    {
        std::lock_guard lock(app.state->store_mutex);
        // Deleted under the store mutex while the job waits in the queue.
        ASSERT_OK(delete_track(app.store().connection, "t1"));
    }
    app.start_queue();
    ASSERT_TRUE(app.wait_done("t1"));
    EXPECT_TRUE(app.track("t1").is_null());
    // The runner finds no track and starts no aligner run.
    EXPECT_TRUE(app.calls().empty());
}

}  // namespace
}  // namespace veldra

namespace veldra::test {
namespace {

// Each interrupted track is shown as interrupted, then queued again with its
// own job kind ("align" when it has none), in the order given.
TEST(RequeueInterrupted, ShowsTheInterruptionThenQueuesEachTrackAgain) {
    TestApp app;
    // b's empty jobKind is requeued as "align".
    for (const auto& [id, kind] : {std::pair{"a", Json("download")}, std::pair{"b", Json("")}}) {
        std::lock_guard lock(app.state->store_mutex);
        ASSERT_OK(save_track(app.store().connection,
                             Json{{"id", id}, {"status", "downloading"}, {"jobKind", kind}, {"jobQueuedOrder", 4}}));
    }
    app.sent_events();
    ASSERT_OK(requeue_interrupted_tracks(*app.state, {Json{{"id", "a"}, {"jobKind", "download"}},
                                                      Json{{"id", "b"}, {"jobKind", ""}}}));

    const auto events = app.sent_events();
    ASSERT_FALSE(events.empty());
    // The first event shows the interruption error before the track is queued again.
    const Json& first = events.front()["tracks"][0];
    EXPECT_EQ(first["status"], "error");
    EXPECT_EQ(first["error"], "Lượt trước bị gián đoạn.");
    std::vector<std::pair<std::string, std::string>> queued;
    while (auto job = app.state->job_queue->try_pop()) queued.emplace_back(job->track_id, job->kind);
    EXPECT_EQ(queued, (std::vector<std::pair<std::string, std::string>>{{"a", "download"}, {"b", "align"}}));
    {
        std::lock_guard lock(app.state->store_mutex);
        EXPECT_EQ((**get_track(app.store().connection, "b"))["status"], "queued");
    }

    // An id with no stored track is refused.
    EXPECT_EQ(error_of(requeue_interrupted_tracks(*app.state, {Json{{"id", "gone"}}})), "Không tìm thấy bài.");
}

// A start-up that stops between showing the interruption and queueing the
// track again (a kill, a full disk) must leave the track busy, so the next
// start still finds it; a lone "error" would never be queued again.
TEST(RequeueInterrupted, ATrackIsNeverLeftAtTheInterruptionAlone) {
    TestApp app;
    {
        std::lock_guard lock(app.state->store_mutex);
        auto& db = app.store().connection;
        ASSERT_OK(save_track(db, Json{{"id", "a"}, {"status", "aligning"}, {"jobKind", "align"}, {"jobQueuedOrder", 2}}));
        // The queued state cannot be written, as on a disk that has just filled.
        ASSERT_OK(db.exec_batch(
            "CREATE TRIGGER refuse_queued BEFORE UPDATE ON tracks "
            "WHEN json_extract(NEW.payload,'$.status')='queued' BEGIN SELECT RAISE(ABORT,'disk full'); END;"));
    }
    app.sent_events();
    const auto failed = requeue_interrupted_tracks(*app.state, {Json{{"id", "a"}, {"jobKind", "align"}}});
    ASSERT_FALSE(failed);
    EXPECT_NE(error_of(failed).find("disk full"), std::string::npos) << error_of(failed);
    // Nothing is queued and nothing is sent, since the change was not kept.
    EXPECT_FALSE(app.state->job_queue->try_pop());
    EXPECT_TRUE(app.sent_events().empty());
    std::lock_guard lock(app.state->store_mutex);
    auto& db = app.store().connection;
    const Json stored = **get_track(db, "a");
    EXPECT_EQ(stored["status"], "aligning");
    // Neither the "error" status nor an error field was kept.
    EXPECT_FALSE(stored.contains("error"));
    // The connection is left outside any transaction.
    EXPECT_OK(db.exec_batch("BEGIN IMMEDIATE; ROLLBACK;"));
}

}  // namespace
}  // namespace veldra::test
