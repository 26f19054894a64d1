/*
 * Wraps Linux file and network calls, mostly reporting failure as an errno value and success as 0.
 * Operations that create, open, move or remove a file split its path, obtain a descriptor for the
 * parent directory without following links, and act on the last name relative to it. That
 * descriptor is borrowed from the thread's KeptDirectories while a Use is active and holds the
 * path, and is opened afresh otherwise; Descriptor remembers which, so that borrowed handles stay
 * open. Moves try a rename first, and copy only when the two directories lie on different file
 * systems.
 */
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/openat2.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace platform {

// Returns the first IPv4 address, in the order the system lists them, of an interface that is up
// and not loopback. With none, or if the list cannot be read, the answer is 127.0.0.1.
std::string localIPAddress() {
    std::string address = "127.0.0.1";
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return address;
    for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // An interface without an address has a null ifa_addr, so this test must come before the
        // family is read.
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN] = {0};
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            address = text;
            break;
        }
    }
    freeifaddrs(list);
    return address;
}

// Returns an empty string if the link cannot be read.
std::string executablePath() {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

namespace {

// Closes an owned descriptor exactly once: it can be moved but not copied, and the moved-from
// object is left at -1. Functions here return lastError() by value, so the error is taken before
// these destructors can change errno.
struct Descriptor {
    int fd = -1;
    bool owned = true;  // false: a kept directory's handle, which stays open
    Descriptor() = default;
    explicit Descriptor(int f, bool own = true) : fd(f), owned(own) {}
    Descriptor(Descriptor&& other) noexcept : fd(other.fd), owned(other.owned) { other.fd = -1; }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0 && owned) ::close(fd);
    }
};

// The set of kept directories this thread's lookups consult, installed by KeptDirectories::Use;
// null means that directories are opened afresh.
thread_local KeptDirectories* tKept = nullptr;

// Opens a directory without following a link in any component: one openat2 call where
// the kernel has it, otherwise a walk of openat calls, one component at a time.
int openDirectory(const std::string& path, int flags) {
    const std::string target = path.empty() ? "." : path;
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_DIRECTORY | O_CLOEXEC);
    // O_NOFOLLOW would guard only the last component; this refuses a link anywhere in the path.
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long opened = ::syscall(SYS_openat2, AT_FDCWD, target.c_str(), &how, sizeof how);
    if (opened >= 0) return static_cast<int>(opened);
    // ENOSYS means the kernel lacks the call, and EPERM can come from a system-call filter, so
    // both go on to the walk. Other errors, such as ELOOP for a link, are final.
    if (errno != ENOSYS && errno != EPERM) return -1;
#endif
    // O_PATH needs no read permission on the directories passed through, only the right to search
    // them.
    int fd = ::open(target[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string::size_type at = 0;
    bool reopen = true;  // until a component has been opened with the caller's flags
    while (fd >= 0 && at < target.size()) {
        std::string::size_type end = target.find('/', at);
        if (end == std::string::npos) end = target.size();
        const std::string component = target.substr(at, end - at);
        at = end + 1;
        if (component.empty() || component == ".") continue;
        // For "/a/b" the empty piece before the first slash is skipped, "a" is opened with O_PATH
        // and "b" with the caller's flags. For "a/." the "a" is not last and "." is skipped, so
        // reopen stays true.
        const bool last = at >= target.size();
        reopen = !last;
        int next = ::openat(fd, component.c_str(),
                            (last ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may overwrite errno, and the caller needs the reason openat failed.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
    }
    // An O_PATH handle cannot be read or flushed, so a caller who asked for more gets a new one.
    if (fd >= 0 && reopen && (flags & O_PATH) == 0) {
        // The walk ended on a directory opened with O_PATH (a trailing "/" or ".").
        int reopened = ::openat(fd, ".", flags | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = reopened;
    }
    return fd;
}

// The directory at path: the thread's kept handle of it, or opened as above.
Descriptor directoryHandle(const std::string& path, int flags) {
    // A kept handle is returned unowned, since closing it here would break later lookups of the
    // same path.
    const int kept = KeptDirectories::handleFor(path, flags);
    if (kept >= 0) return Descriptor(kept, false);
    return Descriptor(openDirectory(path, flags));
}

// The directory holding path (as directoryHandle) and the last component's name.
Descriptor openParent(const std::string& path, std::string* name, int flags = O_PATH) {
    // "a/b.dcm" gives directory "a" and name "b.dcm"; "/x" gives "/" and "x"; "x" gives "." and
    // "x". A trailing slash leaves the name empty, which callers have to expect.
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        *name = path;
        return directoryHandle(".", flags);
    }
    *name = path.substr(slash + 1);
    return directoryHandle(slash == 0 ? "/" : path.substr(0, slash), flags);
}

// Callers read 0 as success, so a failure that left errno at 0 is reported as EIO.
int lastError() { return errno != 0 ? errno : EIO; }

// New files and directories get these modes less what the umask takes away: never
// writable by group or others, and readable by them only where the umask allows.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirectoryMode = 0755;

// Creates a new file and never opens an existing one. On success the caller owns *fd; on failure
// *fd is left untouched.
int newFileAt(int directory, const std::string& name, bool replace, int* fd,
              mode_t mode = kFileMode) {
    // Readable too: a received file is read back through its own descriptor.
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int f = ::openat(directory, name.c_str(), flags, mode);
    if (f < 0 && errno == EEXIST && replace) {
        // ENOENT means the old name vanished in between, which serves as well. The second attempt
        // keeps O_EXCL, so a name that reappears yields EEXIST.
        if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) return lastError();
        f = ::openat(directory, name.c_str(), flags, mode);
    }
    if (f < 0) return lastError();
    *fd = f;
    return 0;
}

// Copies the file across file systems; a partial target is removed.
int copyFile(int fromDirectory, const std::string& fromName, int toDirectory,
             const std::string& toName, bool replace, bool sync) {
    Descriptor source(::openat(fromDirectory, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (source.fd < 0) return lastError();
    // The copy keeps the mode the file had (an owner-only file stays owner-only).
    struct stat st {};
    // Only the permission bits are carried over, and the umask still applies: 0666 under umask 022
    // becomes 0644. If the mode cannot be read, the copy is limited to the owner.
    const mode_t mode = ::fstat(source.fd, &st) == 0 ? (st.st_mode & 0777) : 0600;
    int out = -1;
    int error = newFileAt(toDirectory, toName, replace, &out, mode);
    if (error != 0) return error;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(source.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && !writeAll(out, buffer.data(), static_cast<size_t>(n)))) {
            error = lastError();
            break;
        }
        if (n == 0) break;
    }
    // The flush comes before the source is unlinked, so with sync set the original goes only once
    // the copied data has been written out.
    if (error == 0 && sync && ::fdatasync(out) != 0) error = lastError();
    // Some file systems report a failed write only at close, so its result counts too, but it does
    // not replace an earlier error.
    if (::close(out) != 0 && error == 0) error = lastError();
    if (error != 0) {
        ::unlinkat(toDirectory, toName.c_str(), 0);
        return error;
    }
    ::unlinkat(fromDirectory, fromName.c_str(), 0);
    return 0;
}

}  // namespace

// Repeats after short writes and interruptions until all bytes are written. On false, errno holds
// the reason and part of the data may already be in the file; a length of 0 succeeds without
// writing.
bool writeAll(int fd, const void* data, size_t length) {
    auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied for callers that report it.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Follows links, unlike the operations that open files here. A path that cannot be resolved, for
// example because it does not exist, comes back unchanged.
std::string canonicalPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

// lstat looks at the name itself, so a dangling link counts as existing.
bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A link to a directory gives false, in line with makeDirectory, which refuses one.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Creates only the last component; the parent must exist. A directory already there counts as
// success.
int makeDirectoryWithMode(const std::string& path, mode_t mode, bool ownerOnly) {
    std::string name;
    Descriptor parent(openParent(path, &name));
    if (parent.fd < 0) return lastError();
    if (name.empty()) return 0;  // "dir/" names dir itself, already opened
    // Creating first and examining the name only after EEXIST leaves no gap between a check and
    // the creation.
    if (::mkdirat(parent.fd, name.c_str(), mode) != 0) {
        if (errno != EEXIST) return lastError();
        struct stat st {};
        if (::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
        if (S_ISLNK(st.st_mode)) return ELOOP;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    if (ownerOnly) {
        // Also one an earlier version made open to others.
        Descriptor made(
            ::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.fd < 0) return lastError();
        struct stat st {};
        // The umask may have narrowed the mode at creation, and an existing directory may have a
        // wider one. Changing it through the open handle ensures that the directory examined is
        // the one changed.
        if (::fstat(made.fd, &st) == 0 && (st.st_mode & 07777) != mode &&
            ::fchmod(made.fd, mode) != 0)
            return lastError();
    }
    return 0;
}

}  // namespace

int makeDirectory(const std::string& path) {
    return makeDirectoryWithMode(path, kDirectoryMode, false);
}

int makePrivateDirectory(const std::string& path) {
    return makeDirectoryWithMode(path, 0700, true);
}

// With replace false an existing name gives EEXIST. The caller closes *fd.
int createPrivateFile(const std::string& path, bool replace, int* fd) {
    std::string name;
    Descriptor parent(openParent(path, &name));
    if (parent.fd < 0) return lastError();
    return newFileAt(parent.fd, name, replace, fd, 0600);
}

// Works through a descriptor, so a link as last component is refused rather than followed. The
// file must be readable by this process.
int makeOwnerOnly(const std::string& path) {
    int fd = -1;
    if (int error = openForReading(path, &fd)) return error;
    const int error = ::fchmod(fd, 0600) == 0 ? 0 : lastError();
    ::close(fd);
    return error;
}

// umask() can only report the mask by setting it, which would briefly affect other threads, so the
// value is read from the process status. It is read once; later changes of the umask are not seen.
unsigned creationMask() {
    static const unsigned mask = [] {
        std::FILE* status = std::fopen("/proc/self/status", "re");
        // The fallback if the status file cannot be opened or has no Umask line.
        unsigned value = 022;
        if (status == nullptr) return value;
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr)
            if (std::sscanf(line, "Umask: %o", &value) == 1) break;
        std::fclose(status);
        return value;
    }();
    return mask;
}

int createFile(const std::string& path, bool replace, int* fd) {
    std::string name;
    Descriptor parent(openParent(path, &name));
    if (parent.fd < 0) return lastError();
    return newFileAt(parent.fd, name, replace, fd);
}

// A link as last component fails with ELOOP. The caller owns *fd, which is set only on success.
int openForReading(const std::string& path, int* fd) {
    std::string name;
    Descriptor parent(openParent(path, &name));
    if (parent.fd < 0) return lastError();
    int f = ::openat(parent.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) return lastError();
    *fd = f;
    return 0;
}

namespace {

// With replace false, neither the rename, the link nor the copy overwrites an existing target. The
// sync flag matters only for the copy, as the other two move no data.
int moveAt(int fromDirectory, const std::string& fromName, int toDirectory,
           const std::string& toName, bool replace, bool sync) {
    int r = ::renameat2(fromDirectory, fromName.c_str(), toDirectory, toName.c_str(),
                        replace ? 0 : RENAME_NOREPLACE);
    if (r != 0 && errno == EINVAL && !replace) {
        // A file system without RENAME_NOREPLACE: a hard link refuses an existing name too.
        r = ::linkat(fromDirectory, fromName.c_str(), toDirectory, toName.c_str(), 0);
        if (r == 0) ::unlinkat(fromDirectory, fromName.c_str(), 0);
    }
    if (r == 0) return 0;
    // EXDEV, from either the rename or the link, means two file systems, the one case where
    // copying helps.
    if (errno != EXDEV) return lastError();
    return copyFile(fromDirectory, fromName, toDirectory, toName, replace, sync);
}

}  // namespace

// Both parents are opened before anything changes, so a bad target directory leaves the source
// untouched.
int moveFile(const std::string& from, const std::string& to, bool replace, bool sync) {
    std::string fromName;
    std::string toName;
    Descriptor fromDirectory(openParent(from, &fromName));
    if (fromDirectory.fd < 0) return lastError();
    Descriptor toDirectory(openParent(to, &toName));
    if (toDirectory.fd < 0) return lastError();
    return moveAt(fromDirectory.fd, fromName, toDirectory.fd, toName, replace, sync);
}

// Opens both directories once for many moves. A failure is kept in error_ and returned by move().
DirectoryPair::DirectoryPair(const std::string& from, const std::string& to) {
    Descriptor source = directoryHandle(from, O_PATH);
    if (source.fd >= 0) {
        Descriptor target = directoryHandle(to, O_PATH);
        if (target.fd < 0) error_ = lastError();
        to_ = target.fd;
        ownsTo_ = target.owned;
        // The members take over the handle together with its ownership flag; without this reset
        // the local Descriptor would close it on leaving the block. A borrowed handle stays valid
        // only while KeptDirectories holds it, so the pair must not outlast that.
        target.fd = -1;
    } else {
        error_ = lastError();
    }
    from_ = source.fd;
    ownsFrom_ = source.owned;
    source.fd = -1;
}

DirectoryPair::~DirectoryPair() {
    if (from_ >= 0 && ownsFrom_) ::close(from_);
    if (to_ >= 0 && ownsTo_) ::close(to_);
}

KeptDirectories::~KeptDirectories() { clear(); }

// Keeping a path again only renews its place in the order of use.
int KeptDirectories::keep(const std::string& path) {
    for (Entry& entry : entries_) {
        if (entry.path == path) {
            entry.used = ++clock_;
            return 0;
        }
    }
    // Readable, so that the handle can be flushed; where only the path may be opened, the
    // flushes open the directory themselves.
    Entry entry;
    entry.readable = true;
    entry.fd = openDirectory(path, O_RDONLY);
    if (entry.fd < 0 && errno == EACCES) {
        entry.readable = false;
        entry.fd = openDirectory(path, O_PATH);
    }
    if (entry.fd < 0) return lastError();
    struct stat st {};
    if (::fstat(entry.fd, &st) != 0) {
        const int error = lastError();
        ::close(entry.fd);
        return error;
    }
    entry.path = path;
    // Device and inode identify the directory itself, so that stillThere can tell when the path
    // has come to name another one.
    entry.device = st.st_dev;
    entry.inode = st.st_ino;
    entry.used = ++clock_;
    // At the limit the entry with the lowest clock value is closed and dropped: of 4, 9 and 6, the
    // 4 goes.
    if (entries_.size() >= kLimit) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->used < oldest->used) oldest = it;
        ::close(oldest->fd);
        entries_.erase(oldest);
    }
    entries_.push_back(std::move(entry));
    return 0;
}

// Looks only at the list; the disk is not consulted and the entry's age is not renewed.
bool KeptDirectories::kept(const std::string& path) const {
    for (const Entry& entry : entries_)
        if (entry.path == path) return true;
    return false;
}

// Confirms that the path still names the directory that was opened. If it was removed, replaced or
// turned into a link, the entry is forgotten and the caller has to keep it again.
bool KeptDirectories::stillThere(const std::string& path) {
    for (Entry& entry : entries_) {
        if (entry.path != path) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            static_cast<uint64_t>(st.st_dev) == entry.device &&
            static_cast<uint64_t>(st.st_ino) == entry.inode) {
            entry.used = ++clock_;
            return true;
        }
        forget(path);
        // forget has erased from the list being walked, so the loop must not continue.
        return false;
    }
    return false;
}

void KeptDirectories::forget(const std::string& path) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->path != path) continue;
        ::close(it->fd);
        entries_.erase(it);
        return;
    }
}

void KeptDirectories::clear() {
    for (Entry& entry : entries_) ::close(entry.fd);
    entries_.clear();
}

// Remembers the set in force before, so uses can nest; they must end in reverse order, on the
// thread that began them.
KeptDirectories::Use::Use(KeptDirectories& directories) : previous_(tKept) { tKept = &directories; }

KeptDirectories::Use::~Use() {
    // Closes the handles at the end of the use, before the outer set is restored.
    tKept->clear();
    tKept = previous_;
}

// Returns -1 when the caller has to open the directory itself. Paths are compared as text, so "/a"
// and "/a/" are different entries.
int KeptDirectories::handleFor(const std::string& path, int flags) {
    if (tKept == nullptr) return -1;
    for (const Entry& entry : tKept->entries_) {
        if (entry.path != path) continue;
        // An entry opened with O_PATH alone cannot serve a caller who wants to flush the
        // directory.
        if ((flags & O_PATH) == 0 && !entry.readable) return -1;
        return entry.fd;
    }
    return -1;
}

int DirectoryPair::move(const std::string& name, bool replace, bool sync) const {
    if (error_ != 0) return error_;
    return moveAt(from_, name, to_, name, replace, sync);
}

// A missing file, or a missing parent directory, counts as removed.
int removeFile(const std::string& path) {
    std::string name;
    Descriptor parent(openParent(path, &name));
    if (parent.fd < 0) return errno == ENOENT ? 0 : lastError();
    if (::unlinkat(parent.fd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    return lastError();
}

int syncFile(int fd) { return ::fdatasync(fd) == 0 ? 0 : lastError(); }

// A created or renamed entry survives a crash only once its directory is flushed. O_RDONLY is
// needed because fsync rejects an O_PATH handle.
int syncDirectoryOf(const std::string& path) {
    std::string name;
    Descriptor parent(openParent(path, &name, O_RDONLY));
    if (parent.fd < 0) return lastError();
    return ::fsync(parent.fd) == 0 ? 0 : lastError();
}

// Compares what follows the two offsets: files of 1000 and 932 bytes with offsets 200 and 132 both
// have 800 bytes left to compare. False also covers files that could not be read, so it does not
// prove a difference.
bool sameContent(const std::string& a, const std::string& b, uint64_t offsetA, uint64_t offsetB) {
    int fa = -1;
    int fb = -1;
    if (openForReading(a, &fa) != 0) return false;
    Descriptor first(fa);
    if (openForReading(b, &fb) != 0) return false;
    Descriptor second(fb);
    struct stat sa {};
    struct stat sb {};
    // Each offset is checked against its size before the subtraction, which would otherwise wrap
    // around in unsigned arithmetic.
    if (::fstat(fa, &sa) != 0 || ::fstat(fb, &sb) != 0 || !S_ISREG(sa.st_mode) ||
        !S_ISREG(sb.st_mode) || static_cast<uint64_t>(sa.st_size) < offsetA ||
        static_cast<uint64_t>(sb.st_size) < offsetB ||
        static_cast<uint64_t>(sa.st_size) - offsetA != static_cast<uint64_t>(sb.st_size) - offsetB)
        return false;
    if (::lseek(fa, static_cast<off_t>(offsetA), SEEK_SET) < 0 ||
        ::lseek(fb, static_cast<off_t>(offsetB), SEEK_SET) < 0)
        return false;
    std::vector<char> x(1 << 16);
    std::vector<char> y(1 << 16);
    for (;;) {
        ssize_t n = ::read(fa, x.data(), x.size());
        if (n < 0) return false;
        if (n == 0) return true;
        ssize_t got = 0;
        // A read may return less than asked, so the second file is read until it matches the n
        // bytes of the first.
        while (got < n) {
            ssize_t m = ::read(fb, y.data() + got, static_cast<size_t>(n - got));
            if (m <= 0) return false;
            got += m;
        }
        if (std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) return false;
    }
}

std::string errorText(int error) { return std::strerror(error); }

}  // namespace platform

// Counts the blocks open to unprivileged users, so space reserved for root is left out: 1000
// blocks of 4096 bytes give 4096000. Failure gives -1, which callers must tell apart from a full
// disk's 0.
long long platform::freeBytes(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.empty() ? "/" : path.c_str(), &info) != 0) return -1;
    return static_cast<long long>(info.f_bavail) * static_cast<long long>(info.f_frsize);
}
