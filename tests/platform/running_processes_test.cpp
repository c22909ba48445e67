// The processes that use a folder: found by the program they run or a file
// they map, by the file or a folder above it, even once the file is gone or
// when reached through another path to its folder (a bind mount), but not
// as a hard link in another folder;
// never this process, nor one that has ended.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/marked_processes.hpp"
#include "platform/running_processes.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace veldra::platform {
namespace {

namespace fs = std::filesystem;

// A child of this process, killed and reaped at the end.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// Runs `program` (a copy of sleep); posix_spawn returns once it has exec'd.
Child run_program(const fs::path& program) {
    const std::string path = program.string();
    char arg0[] = "sleep";
    char arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0) << path;
    return Child(pid);
}

// A fork of this process that maps `file` and then waits to be killed.
Child map_file(const fs::path& file) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) ::_exit(1);
        ::close(fd);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the child did not map " << file;
    ::close(ready[0]);
    return Child(pid);
}

std::vector<pid_t> using_paths(const std::vector<fs::path>& paths) {
    std::error_code ec;
    auto found = processes_using(paths, ec);
    EXPECT_FALSE(ec) << ec.message();
    return found;
}

bool listed(const std::vector<pid_t>& pids, pid_t pid) { return std::ranges::find(pids, pid) != pids.end(); }

class ProcessesUsing : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::canonical(dir_.path());
        fs::create_directories(root_ / "lib");
        fs::create_directories(root_ / "library");
        fs::create_directories(root_ / "gone");
        fs::create_directories(root_ / "linked");
        fs::create_directories(root_ / "aliases");
        fs::copy_file("/bin/sleep", root_ / "lib" / "sleep");
        fs::copy_file("/bin/sleep", root_ / "library" / "sleep");
        fs::copy_file("/bin/sleep", root_ / "gone" / "sleep");
        fs::copy_file("/bin/sleep", root_ / "linked" / "sleep");
        test::write_file(root_ / "data" / "blob", std::string(4096, 'x'));
        test::write_file(root_ / "shared" / "blob", std::string(4096, 'x'));
        // The same files at other names, in a folder of their own.
        fs::create_hard_link(root_ / "linked" / "sleep", root_ / "aliases" / "runner");
        fs::create_hard_link(root_ / "shared" / "blob", root_ / "aliases" / "blob");
    }

    test::TempDir dir_;
    fs::path root_;
};

TEST_F(ProcessesUsing, FindsProgramsAndMappedFilesByThePathOrAFolderAboveIt) {
    std::map<std::string, Child> children;
    children.emplace("program", run_program(root_ / "lib" / "sleep"));
    children.emplace("mapper", map_file(root_ / "data" / "blob"));
    children.emplace("neighbour", run_program(root_ / "library" / "sleep"));
    children.emplace("deleted", run_program(root_ / "gone" / "sleep"));
    children.emplace("linked program", run_program(root_ / "aliases" / "runner"));
    children.emplace("linked mapper", map_file(root_ / "aliases" / "blob"));
    fs::remove(root_ / "gone" / "sleep");
    const fs::path self = fs::canonical("/proc/self/exe");
    std::set<std::string> everyone;
    for (const auto& [name, child] : children) everyone.insert(name);

    struct Case {
        const char* name;
        std::vector<fs::path> paths;
        std::set<std::string> found;
    };
    const std::vector<Case> cases = {
        {"the program", {root_ / "lib" / "sleep"}, {"program"}},
        {"the program's folder", {root_ / "lib"}, {"program"}},
        {"a folder whose name begins alike", {root_ / "library"}, {"neighbour"}},
        {"a file name's beginning", {root_ / "lib" / "sle"}, {}},
        {"the mapped file", {root_ / "data" / "blob"}, {"mapper"}},
        {"the mapped file's folder", {root_ / "data"}, {"mapper"}},
        {"a program deleted since it started", {root_ / "gone" / "sleep"}, {"deleted"}},
        {"the deleted program's folder", {root_ / "gone"}, {"deleted"}},
        // Another folder's entry: moving this folder's leaves it running.
        {"a program run as a hard link in another folder", {root_ / "linked" / "sleep"}, {}},
        {"a file mapped as a hard link in another folder", {root_ / "shared" / "blob"}, {}},
        {"the hard links' folder", {root_ / "aliases"}, {"linked program", "linked mapper"}},
        {"several paths", {root_ / "data", root_ / "lib"}, {"program", "mapper"}},
        {"the folder above them all", {root_}, everyone},
        {"the whole tree", {"/"}, everyone},
        // The mappers are forks of this process: their program is this one's.
        {"this program", {self}, {"mapper", "linked mapper"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = using_paths(c.paths);
        for (const auto& [name, child] : children) {
            EXPECT_EQ(listed(found, child.pid()), c.found.contains(name)) << name;
        }
        EXPECT_FALSE(listed(found, ::getpid()));
    }
}

// Named by the program as the process started it: the link it ran, and a
// program removed since marked so.
TEST_F(ProcessesUsing, NamesEachProcessFoundByItsIdAndProgram) {
    Child linked = run_program(root_ / "aliases" / "runner");
    Child mapper = map_file(root_ / "data" / "blob");
    Child deleted = run_program(root_ / "gone" / "sleep");
    fs::remove(root_ / "gone" / "sleep");

    std::error_code ec;
    const auto found = running_processes_using({root_ / "aliases" / "runner", root_ / "data", root_ / "gone"}, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::map<pid_t, std::vector<fs::path>> programs;
    for (const auto& process : found) programs[process.pid].push_back(process.program);
    const std::map<pid_t, std::vector<fs::path>> expected = {
        {linked.pid(), {root_ / "aliases" / "runner"}},
        {mapper.pid(), {fs::canonical("/proc/self/exe")}},
        {deleted.pid(), {(root_ / "gone" / "sleep").string() + " (deleted)"}},
    };
    EXPECT_EQ(programs, expected);
}

// In a mount namespace of its own, gone with the forked scanner: what its
// children run or map through a bind mount of the folder. Returns the cases
// missed, one bit each, or kNoMount.
constexpr int kNoMount = 100;

int missed_through_bind_mount(const fs::path& folder, const fs::path& mount_point) {
    if (::unshare(CLONE_NEWNS) != 0) return kNoMount;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoMount;
    if (::mount(folder.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0) return kNoMount;
    Child program = run_program(mount_point / "sleep");
    Child mapper = map_file(mount_point / "sleep");
    const std::vector<std::vector<fs::path>> sought = {{folder}, {folder / "sleep"}};
    int missed = 0;
    int bit = 1;
    for (const auto& paths : sought) {
        std::error_code ec;
        const auto found = processes_using(paths, ec);
        for (const pid_t pid : {program.pid(), mapper.pid()}) {
            if (ec || !listed(found, pid)) missed |= bit;
            bit <<= 1;
        }
    }
    return missed;
}

TEST_F(ProcessesUsing, FindsWhatRunsOrIsMappedThroughABindMountOfTheFolder) {
    fs::create_directories(root_ / "mount");
    const pid_t scanner = ::fork();
    if (scanner == 0) ::_exit(missed_through_bind_mount(root_ / "lib", root_ / "mount"));
    int status = 0;
    ASSERT_EQ(::waitpid(scanner, &status, 0), scanner);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == kNoMount) GTEST_SKIP() << "no mount namespace or bind mount allowed here (needs root)";
    // Bits: the program, then the mapper, by the folder and then by the file.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProcessesUsing, AnEndedChildIsNotListed) {
    Child child = run_program(root_ / "lib" / "sleep");
    ASSERT_TRUE(listed(using_paths({root_ / "lib"}), child.pid()));
    ::kill(child.pid(), SIGKILL);
    // Ended, yet not reaped: its id is still listed in /proc.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
    ASSERT_TRUE(process_place(child.pid()).value_or(ProcessPlace{}).ended);
    EXPECT_FALSE(listed(using_paths({root_ / "lib"}), child.pid()));
}

}  // namespace
}  // namespace veldra::platform
