// Writing a file whole or not at all (see replace_file.h).
#include "replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "error.h"

namespace marginfit::train {

namespace {

// The temporary file being written, for removePendingTemporary: a fixed buffer, so a
// signal handler reads no memory that may be changing size.
char pending[PATH_MAX + 1];
std::atomic<bool> hasPending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

struct Pending {
    explicit Pending(const std::string& path) {
        if (path.size() > PATH_MAX) return;
        std::memcpy(pending, path.c_str(), path.size() + 1);
        hasPending.store(true);
    }
    ~Pending() { hasPending.store(false); }
};

[[noreturn]] void cannot(const std::string& path, int error) {
    fail(Status::Io, path + ": cannot write: " + std::strerror(error));
}

// 0 or the errno of the first failing write.
int writeAll(int fd, std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t put = ::write(fd, p, left);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += put;
        left -= static_cast<size_t>(put);
    }
    return 0;
}

// The file a path names once its symbolic links are followed (path itself when it is
// not a link, or when the link's target does not exist yet: then the link's target).
std::string followed(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> resolved(PATH_MAX + 1);
    if (::realpath(path.c_str(), resolved.data())) return resolved.data();
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = ::readlink(path.c_str(), target.data(), PATH_MAX);
    if (length <= 0) return path;
    std::string t(target.data(), static_cast<size_t>(length));
    if (t[0] == '/') return t;
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? t : path.substr(0, slash + 1) + t;
}

// A temporary file that an interrupted write left behind (SIGKILL or a power cut,
// which no handler sees) is removed by the next write of the same file. Nothing else
// is touched: only "." + base + ".tmp" and the six letters or digits mkstemp puts
// there, a regular file of this user, unmodified for an hour (a write in progress adds
// its pieces as they come, so it is never that old).
constexpr time_t kStaleSeconds = 3600;

bool mkstempSuffix(const char* s) {
    for (int k = 0; k < 6; ++k) {
        const char c = s[k];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return s[6] == '\0';
}

void removeStaleTemporaries(const std::string& dir, const std::string& base) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const std::string prefix = "." + base + ".tmp";
    const time_t now = ::time(nullptr);
    while (const dirent* entry = ::readdir(d)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0 || !mkstempSuffix(name + prefix.size()))
            continue;
        const int dfd = ::dirfd(d);
        struct stat st {};
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || now - st.st_mtime < kStaleSeconds) continue;
        ::unlinkat(dfd, name, 0);
    }
    ::closedir(d);
}

}  // namespace

void replaceFile(const std::string& given, const std::string& text) {
    replaceFile(given, [&](const TextSink& write) { write(text); });
}

void replaceFile(const std::string& given, const std::function<void(const TextSink&)>& produce) {
    // Pieces go to fd until a write fails; that first error is the one reported.
    int error = 0;
    int fd = -1;
    const TextSink sink = [&](std::string_view piece) {
        if (error == 0) error = writeAll(fd, piece);
    };
    const std::string path = followed(given);
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) fail(Status::Io, given + ": cannot write: it is a directory");
        // A device or a FIFO: written through, never replaced by a regular file.
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) cannot(given, errno);
        try {
            produce(sink);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0 && error == 0) error = errno;
        if (error != 0) cannot(given, error);
        return;
    }
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    removeStaleTemporaries(dir, base);
    std::string tmp = dir + "/." + base + ".tmpXXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    // Registered as it comes to exist: the signals that remove it wait meanwhile.
    std::optional<Pending> registered;
    {
        sigset_t terminating, before;
        sigemptyset(&terminating);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) sigaddset(&terminating, signal);
        ::pthread_sigmask(SIG_BLOCK, &terminating, &before);
        fd = ::mkstemp(name.data());
        const int made = errno;
        if (fd >= 0) registered.emplace(name.data());
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (fd < 0) cannot(given, made);
    }
    tmp.assign(name.data());
    // mkstemp creates the file for its owner only: an existing file's bits, or the
    // usual ones for a new file.
    mode_t mode = 0;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    error = ::fchmod(fd, mode) != 0 ? errno : 0;
    try {
        if (error == 0) produce(sink);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
    // Renamed: the name may be anyone's file again.
    if (error == 0) registered.reset();
    if (error != 0) {
        ::unlink(tmp.c_str());
        cannot(given, error);
    }
}

void removePendingTemporary() noexcept {
    if (hasPending.exchange(false)) ::unlink(pending);
}

}  // namespace marginfit::train
