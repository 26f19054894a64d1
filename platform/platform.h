// Thin platform layer: the few operating-system facilities the receiver needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Dotted IPv4 address other hosts use to reach this machine: the first interface that
// is up and not loopback; "127.0.0.1" when there is none.
std::string localIPAddress();

// Full path of the running executable.
std::string executablePath();

// Whether a file, directory or link exists at the path (a link is not followed).
bool pathExists(const std::string& path);

// The file operations below never follow a symbolic link in any component of the path,
// so that a link planted inside the tree cannot redirect a write elsewhere: a path that
// runs through a link fails with ELOOP (or ENOTDIR). Callers give paths free of links
// (see canonicalPath). Each returns 0 or the errno value of the failure.

// The path with every link resolved (realpath); the path itself when it does not exist.
std::string canonicalPath(const std::string& path);

// Creates the last level of a directory path with mode 0755 less the umask; 0 when a
// directory (not a link) is there afterwards.
int makeDirectory(const std::string& path);
// The same with mode 0700 whatever the umask, for what holds patient data that is not
// for others (the incoming area, NotAnonymized, Unfinished, Receiver); an existing
// directory is set to 0700 as well.
int makePrivateDirectory(const std::string& path);

// Whether path names a directory itself (not a link to one). One lstat: a cheap check
// before makeDirectory, which does the safe walk.
bool isDirectory(const std::string& path);

// Opens a new file for writing, mode 0644 less the umask (never writable by group or
// others). replace: an entry of that name which is not a directory is removed first (the
// entry itself, never what a link points to); otherwise an existing entry fails with
// EEXIST. *fd receives the descriptor.
int createFile(const std::string& path, bool replace, int* fd);
// The same with mode 0600 whatever the umask.
int createPrivateFile(const std::string& path, bool replace, int* fd);
// Sets an existing regular file (not a link) to 0600.
int makeOwnerOnly(const std::string& path);
// The process's umask, read once (nothing in this program changes it).
unsigned creationMask();

// Opens an existing regular file for reading (O_RDONLY); *fd receives the descriptor.
int openForReading(const std::string& path, int* fd);

// Moves a file. replace false: an existing target fails with EEXIST and stays as it
// is; replace true: the target entry (file or link) is replaced. Across file systems
// the file is copied (and flushed when sync is set) and the source removed.
int moveFile(const std::string& from, const std::string& to, bool replace, bool sync);

// Two directories opened once (no link followed in either path), for several moves of
// entries from the first to the second under the same names.
class DirectoryPair {
  public:
    DirectoryPair(const std::string& from, const std::string& to);
    ~DirectoryPair();
    DirectoryPair(const DirectoryPair&) = delete;
    DirectoryPair& operator=(const DirectoryPair&) = delete;
    // As moveFile, from <from>/name to <to>/name.
    int move(const std::string& name, bool replace, bool sync) const;

  private:
    int from_ = -1;
    int to_ = -1;
    bool ownsFrom_ = true;  // false: a kept directory's handle (KeptDirectories), not closed here
    bool ownsTo_ = true;
    int error_ = 0;  // why a directory could not be opened
};

// Directories that the calls of this layer reach through handles opened once, instead of
// walking their paths again for every file: an association receiving a series creates,
// moves and flushes its files in the same two or three directories. Installed for one
// thread (Use); while installed, every call above made on that thread for an entry
// directly inside a kept directory (or for the directory itself) goes through the kept
// handle. A path is matched as the same text, never normalised.
//
// A handle keeps naming the directory it was opened on (no link followed, as above) even
// when the path later names something else: stillThere tells (the receiver asks once per
// object).
class KeptDirectories {
  public:
    static constexpr size_t kLimit = 6;  // the least recently used one gives way beyond it

    KeptDirectories() = default;
    ~KeptDirectories();
    KeptDirectories(const KeptDirectories&) = delete;
    KeptDirectories& operator=(const KeptDirectories&) = delete;

    // Opens the directory and keeps it (a kept one of that path stays): 0 or the errno value.
    int keep(const std::string& path);
    // Whether path is kept and still names the same directory (one lstat); a kept one that
    // is gone or was replaced is forgotten.
    bool stillThere(const std::string& path);
    bool kept(const std::string& path) const;
    void forget(const std::string& path);
    void clear();

    // Installs the directories for the calling thread while it lives; they are closed
    // (forgotten) when it goes.
    class Use {
      public:
        explicit Use(KeptDirectories& directories);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

      private:
        KeptDirectories* previous_;
    };

    // The kept handle of path usable for flags (O_PATH, or O_RDONLY for a flush), -1 when
    // there is none on this thread. Not closed by the caller.
    static int handleFor(const std::string& path, int flags);

  private:
    struct Entry {
        std::string path;
        int fd = -1;
        bool readable = false;  // opened O_RDONLY (it can be flushed), not only O_PATH
        uint64_t device = 0;
        uint64_t inode = 0;
        uint64_t used = 0;
    };
    std::vector<Entry> entries_;
    uint64_t clock_ = 0;
};

// Writes all length bytes, again after a short or interrupted write; false on failure,
// with errno telling why (ENOSPC when nothing more could be written).
bool writeAll(int fd, const void* data, size_t length);

// Removes a file or link (never a directory); a missing entry counts as removed.
int removeFile(const std::string& path);

// Flushes a file's data (fdatasync) and the directory that holds the path (fsync).
int syncFile(int fd);
int syncDirectoryOf(const std::string& path);

// Whether two regular files hold the same bytes (false when either cannot be read), each
// read from its offset on (both from the start unless given).
bool sameContent(const std::string& a, const std::string& b, uint64_t offsetA = 0,
                 uint64_t offsetB = 0);

// The text of an errno value ("No space left on device").
std::string errorText(int error);

// Bytes an unprivileged user can still write on the file system holding the path;
// -1 when the path cannot be examined.
long long freeBytes(const std::string& path);

}  // namespace platform
