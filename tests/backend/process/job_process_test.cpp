// The worker environment and run_job_process: folders, PATH, the request's
// entries and the log file.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>

#include "backend/process/worker_fixture.hpp"
#include "platform/descriptors.hpp"
#include "platform/process.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The twenty folder variables that worker_environment must point at directories it has created.
// Together with PYTHONNOUSERSITE they make up the 21 entries counted below.
const char* const kFolderVariables[] = {
    "TEMP",         "TMP",         "TMPDIR",         "XDG_CACHE_HOME",   "HF_HOME",         "HF_HUB_CACHE",
    "TORCH_HOME",   "PADDLE_HOME", "PADDLEOCR_HOME", "MPLCONFIGDIR",     "NUMBA_CACHE_DIR", "CUDA_CACHE_PATH",
    "CUPY_CACHE_DIR", "TRITON_CACHE_DIR", "PIP_CACHE_DIR", "PYTHONPYCACHEPREFIX", "HOME", "USERPROFILE",
    "APPDATA",      "LOCALAPPDATA"};

TEST(WorkerEnvironmentFolders, CreatedOnceAndNamedAsListed) {
    TempDir dir;
    const auto root = dir / "worker";
    auto first = worker_environment(root);
    ASSERT_TRUE(first) << first.error().message;
    // 21 is the twenty folder variables plus PYTHONNOUSERSITE, so any extra or missing entry fails
    // here before the per-name checks.
    EXPECT_EQ(first->size(), 21u);
    EXPECT_EQ(first->at("PYTHONNOUSERSITE"), "1");
    for (const char* name : kFolderVariables) {
        ASSERT_TRUE(first->contains(name)) << name;
        EXPECT_TRUE(fs::is_directory(first->at(name))) << name;
    }
    // TEMP, TMP and TMPDIR share one folder, and HOME and USERPROFILE share another. Every path is
    // root joined with '/', as the literal strings below show.
    EXPECT_EQ(first->at("TEMP"), (root / "temp").string());
    EXPECT_EQ(first->at("TMPDIR"), first->at("TEMP"));
    EXPECT_EQ(first->at("TMP"), first->at("TEMP"));
    EXPECT_EQ(first->at("HOME"), (root / "home").string());
    EXPECT_EQ(first->at("USERPROFILE"), first->at("HOME"));
    // Some variables point at nested folders: HF_HUB_CACHE is under cache/huggingface, and
    // LOCALAPPDATA is under home/AppData/Local.
    EXPECT_EQ(first->at("HF_HUB_CACHE"), root.string() + "/cache/huggingface/hub");
    EXPECT_EQ(first->at("LOCALAPPDATA"), root.string() + "/home/AppData/Local");

    // A second call on the same root must succeed over the folders the first call made and return
    // an identical map. Creation therefore has to accept directories that already exist.
    auto second = worker_environment(root);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, *first);
}

TEST(WorkerEnvironmentFolders, AFileInTheWayFails) {
    TempDir dir;
    // A regular file where the cache folder belongs blocks creation. The error holds the system's
    // text and has the blocked path as its only cause.
    write_file(dir / "worker" / "cache", "in the way");
    auto env = worker_environment(dir / "worker");
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().message, "Not a directory");
    ASSERT_EQ(env.error().causes.size(), 1u);
    EXPECT_EQ(env.error().causes[0], (dir / "worker" / "cache").string());
}

TEST(JobSearchPath, RuntimeFolderFirstAndNoEmptyElement) {
    struct Case {
        std::optional<std::string> inherited;
        std::string path;
    };
    // The inherited PATH follows the runtime folder. An unset or empty PATH leaves the runtime
    // folder alone. Empty elements from leading, doubled or trailing colons are dropped, so
    // ":/a::/b:" gives "/rt/runtime:/a:/b".
    const std::vector<Case> cases = {
        {"/usr/bin:/bin", "/rt/runtime:/usr/bin:/bin"},
        {std::nullopt, "/rt/runtime"},
        {"", "/rt/runtime"},
        {":/a::/b:", "/rt/runtime:/a:/b"},
    };
    for (const auto& c : cases) {
        // value_or labels the unset case in the failure output, because an empty string and
        // nullopt must expect different things and be told apart.
        EXPECT_EQ(job_search_path("/rt/runtime", c.inherited), c.path) << c.inherited.value_or("<unset>");
    }
}

// Each instance owns a fresh temp dir with its own library and runtime folders, so the cases in a
// loop share no files. Its job's token can be cancelled before run is called.
struct JobFixture {
    TempDir dir;
    AppState state;
    QueuedJob job{"track-1", "align", "job-1", {}};

    JobFixture() {
        state.library = dir / "library";
        state.runtime_dir = dir / "runtime";
        fs::create_directories(state.library);
        fs::create_directories(state.runtime_dir);
    }

    // Builds a request with a 30-second time-out and the given extra entries. It then drives
    // run_job_process to completion on a private io_context, so each call blocks until the job's
    // outcome is known.
    WorkerResult run(const fs::path& program, const fs::path& log, std::map<std::string, std::string> env = {}) {
        WorkerRun request;
        request.program = program;
        request.timeout = 30s;
        request.environment = std::move(env);
        return run_to_end(run_job_process(state, job, std::move(request), log));
    }
};

TEST(JobProcess, LogFileAfterEachOutcome) {
    struct Case {
        const char* name;
        std::string script;
        bool cancel_first;
        std::string log;
        std::string error;  // empty for success
    };
    // Success leaves the log empty even though the worker wrote to stderr. Failure logs stderr,
    // and the message is the fixed prefix plus that log. A cancelled job logs the stop text, which
    // is also its error.
    const std::vector<Case> cases = {
        {"success", "echo fine\necho noise >&2\nexit 0", false, "", ""},
        {"failure", "echo 'bad input' >&2\nexit 4", false, "bad input\n",
         "Bộ căn chưa hoàn thành. Mốc đã duyệt được giữ nguyên. bad input\n"},
        {"cancelled", "exit 0", true, "Đã dừng.", "Đã dừng."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobFixture fx;
        // Cancelling before the run checks the path where the worker never starts but the log is
        // still rewritten.
        if (c.cancel_first) fx.job.token.cancel();
        const auto log = fx.dir / "align.log";
        // The log is pre-filled, so every case shows it is replaced rather than appended to or
        // left alone.
        write_file(log, "an older run's log");
        auto result = fx.run(sh_script(fx.dir, "w.sh", c.script), log);
        EXPECT_EQ(read_file(log), c.log);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << error_message(result);
        } else {
            EXPECT_EQ(error_message(result), c.error);
        }
    }
}

// A worker knows its folder and may leave anything at its log's name. The
// log never waits on what stands there nor writes through a link: it
// replaces a FIFO or a link, and is left out where a folder stands.
TEST(JobProcess, LogReplacesWhatTheWorkerLeftAtItsName) {
    struct Case {
        const char* name;
        // Shell lines of the worker: $LOG is its log, $VICTIM another file.
        std::string leave;
        bool written;
    };
    // In each case the worker first deletes its log, then leaves one kind of object at that name
    // before failing. Only a folder stops the log from being written.
    const std::vector<Case> cases = {
        {"a FIFO", "mkfifo \"$LOG\"", true},
        {"a link to another file", "ln -s \"$VICTIM\" \"$LOG\"", true},
        {"a link to nothing yet", "ln -s \"$VICTIM.new\" \"$LOG\"", true},
        {"a second name of another file", "ln \"$VICTIM\" \"$LOG\"", true},
        {"a folder", "mkdir \"$LOG\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobFixture fx;
        const auto log = fx.dir / "work" / "align.log";
        const auto victim = fx.dir / "victim";
        fs::create_directories(log.parent_path());
        write_file(log, "an older run's log");
        write_file(victim, "not the log's");
        const auto script = sh_script(fx.dir, "w.sh", "rm -f \"$LOG\"\n" + c.leave + "\necho 'bad input' >&2\nexit 4\n");
        // The run goes on another thread, so a writer blocked opening a FIFO shows up as a missed
        // deadline instead of hanging the whole test.
        auto running = std::async(std::launch::async, [&] {
            return fx.run(script, log, {{"LOG", log.string()}, {"VICTIM", victim.string()}});
        });
        // 20 seconds is below the fixture's 30-second worker time-out, so a blocked log writer is
        // caught here first.
        if (running.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the log's writer waits";
            // A reader frees it, so the test can end.
            const platform::UniqueFd reader(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            running.wait();
        }
        const auto result = running.get();
        EXPECT_EQ(error_message(result), "Bộ căn chưa hoàn thành. Mốc đã duyệt được giữ nguyên. bad input\n");
        // The victim is unchanged and no victim.new exists. This shows the log followed no
        // symbolic link, whether its target existed or not.
        EXPECT_EQ(read_file(victim), "not the log's");
        EXPECT_FALSE(fs::exists(fx.dir / "victim.new"));
        struct stat st {};
        ASSERT_EQ(::lstat(log.c_str(), &st), 0);
        if (c.written) {
            // Reading anything else by name could wait for ever.
            ASSERT_TRUE(S_ISREG(st.st_mode));
            // A link count of 1 shows the hard link was replaced by a new file. Writing through it
            // in place would also have changed the victim.
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(read_file(log), "bad input\n");
        } else {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        }
        // Nothing else is left beside it.
        std::vector<std::string> names;
        // Listing the folder catches any temporary name used while replacing the log that was left
        // behind.
        for (const auto& entry : fs::directory_iterator(log.parent_path())) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"align.log"});
    }
}

// The work folder swapped for a link to another folder: the log is not
// written there, nor anywhere.
TEST(JobProcess, LogIsNotWrittenThroughAWorkFolderSwappedForALink) {
    JobFixture fx;
    const auto work = fx.dir / "work";
    const auto elsewhere = fx.dir / "elsewhere";
    fs::create_directories(work);
    fs::create_directories(elsewhere);
    // The worker renames its work folder to work.old and puts a symbolic link to elsewhere at the
    // old name, then fails.
    const auto script = sh_script(fx.dir, "w.sh",
                                  "mv \"$WORK\" \"$WORK.old\" && ln -s \"$ELSEWHERE\" \"$WORK\"\n"
                                  "echo 'bad input' >&2\nexit 4\n");
    auto result = fx.run(script, work / "align.log", {{"WORK", work.string()}, {"ELSEWHERE", elsewhere.string()}});
    EXPECT_EQ(error_message(result), "Bộ căn chưa hoàn thành. Mốc đã duyệt được giữ nguyên. bad input\n");
    // Both real folders stay empty. The log went neither through the link nor into the folder that
    // moved away.
    ASSERT_TRUE(fs::is_symlink(work));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_empty(fx.dir / "work.old"));
}

TEST(JobProcess, WorkerEnvironmentPathAndRequestEntries) {
    JobFixture fx;
    // The script prints three variables: PATH from job_search_path, HF_HOME from
    // worker_environment, and TMPDIR, which the request overrides.
    const auto script = sh_script(fx.dir, "w.sh", "echo \"$PATH\"\necho \"$HF_HOME\"\necho \"$TMPDIR\"\n");
    auto result = fx.run(script, fx.dir / "log", {{"TMPDIR", "/custom/tmp"}});
    ASSERT_TRUE(result) << error_message(result);
    // The worker's folder root is the library's "worker" folder. PATH is expected to be built from
    // the runtime folder and this test's own PATH.
    const auto worker = fx.state.library / "worker";
    EXPECT_EQ(*result, job_search_path(fx.state.runtime_dir, platform::env_raw("PATH")) + "\n" +
                           (worker / "cache/huggingface").string() + "\n/custom/tmp\n");
    // Folders are created before the worker runs, including ones the script never reads.
    EXPECT_TRUE(fs::is_directory(worker / "home/AppData/Roaming"));
}

TEST(JobProcess, RuntimeFolderProgramsAreFoundFirst) {
    JobFixture fx;
    sh_script(fx.dir, "runtime/yt-dlp", "echo from runtime\n");
    auto result = fx.run(sh_script(fx.dir, "w.sh", "yt-dlp\n"), fx.dir / "log");
    ASSERT_TRUE(result) << error_message(result);
    EXPECT_EQ(*result, "from runtime\n");
}

TEST(JobProcess, FailingEnvironmentStartsNothingAndWritesNoLog) {
    JobFixture fx;
    // The file blocks worker_environment as in AFileInTheWayFails, so the job must fail before
    // anything starts.
    write_file(fx.state.library / "worker" / "cache", "in the way");
    const auto log = fx.dir / "align.log";
    auto result = fx.run(sh_script(fx.dir, "w.sh", "touch \"$0.started\"\n"), log);
    ASSERT_FALSE(result);
    // The outcome is a plain Error, not a WorkerFailure. The script's marker file next to itself,
    // at "$0.started", never appears, and no log is created.
    EXPECT_TRUE(std::holds_alternative<Error>(result.error()));
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(fx.dir / "w.sh.started"));
}

TEST(JobProcess, UnwritableLogDoesNotChangeTheOutcome) {
    JobFixture fx;
    // The log's parent folder does not exist, so the log cannot be written. The run still succeeds
    // with the worker's stdout.
    auto result = fx.run(sh_script(fx.dir, "w.sh", "echo done\n"), fx.dir / "missing" / "align.log");
    ASSERT_TRUE(result) << error_message(result);
    EXPECT_EQ(*result, "done\n");
}

}  // namespace
}  // namespace veldra::test
