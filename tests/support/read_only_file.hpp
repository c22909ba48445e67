#pragma once
// A file this process cannot write while one of these lives. The tests run
// as root, who may write any file whatever its mode, so there it is made
// immutable; elsewhere its write bits go.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace veldra::test {

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(std::filesystem::path file) : file_(std::move(file)) {
        if (::geteuid() != 0) {
            struct stat st {};
            if (::stat(file_.c_str(), &st) != 0) return;
            mode_ = st.st_mode & 07777;
            made_ = ::chmod(file_.c_str(), mode_ & ~0222) == 0;
            return;
        }
        made_ = set_immutable(true);
    }
    ~ReadOnlyFile() {
        if (!made_) return;
        if (::geteuid() != 0) {
            (void)::chmod(file_.c_str(), mode_);
        } else {
            (void)set_immutable(false);
        }
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // False where the file system keeps no such flag.
    bool made() const { return made_; }

private:
    bool set_immutable(bool on) {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    std::filesystem::path file_;
    mode_t mode_ = 0;
    bool made_ = false;
};

}  // namespace veldra::test
