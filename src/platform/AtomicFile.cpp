/*
 * POSIX versions of whole-file reading and three ways of writing. WriteFileAtomically and
 * CreateFileAtomically both go through WriteTempFile, which creates a uniquely named file beside
 * the target with O_EXCL, sets its mode, writes every byte and fsyncs, unlinking it on any
 * failure. The first then renames the temp file over the target; the second hard-links it to the
 * target name and unlinks the temp either way. OpenForWriting returns a stdio stream and sets the
 * mode only of a file it creates itself. Failures report errno values.
 */
#include "platform/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
bool WriteAll(int fd, std::string_view content)
{
    while (!content.empty())
    {
        const ssize_t n = write(fd, content.data(), content.size());
        // A write interrupted by a signal is retried, and a partial write loops on the remaining
        // bytes.
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            // A write of 0 bytes sets no errno, so EIO is stored for callers that read errno.
            errno = n == 0 ? EIO : errno;
            return false;
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Opens a fresh temporary file next to `path`; a stale one left by a crash is never reused.
int CreateTempFile(const std::string& path, std::string& tempPath)
{
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        // The pid separates processes and the counter separates calls within one process. The
        // random part makes a leftover name from a crash unlikely to recur. An EEXIST clash simply
        // tries a new name, up to 16 times.
        tempPath = path + ".tmp" + std::to_string(getpid()) + "." +
                   std::to_string(counter.fetch_add(1)) + "." + std::to_string(random() % 100000);
        // The 0666 is narrowed by the umask and then replaced by fchmod before any content is
        // written.
        const int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
        {
            return fd;
        }
    }
    return -1;
}

// Writes the temporary file completely, with `mode` or the mode of the file it replaces.
// The mode is set before any content is written.
bool WriteTempFile(const std::string& path, std::string_view content, std::string& tempPath,
                   int& error, int mode)
{
    const int fd = CreateTempFile(path, tempPath);
    if (fd < 0)
    {
        error = errno;
        return false;
    }
    struct stat old
    {
    };
    // With KEEP_FILE_MODE, a target that cannot be stat'ed, such as one that does not exist yet,
    // leaves the umask mode. Otherwise the target's permission bits (07777) are copied.
    const bool modeSet = mode != KEEP_FILE_MODE ? fchmod(fd, static_cast<mode_t>(mode)) == 0
                                                : stat(path.c_str(), &old) != 0 ||
                                                      fchmod(fd, old.st_mode & 07777) == 0;
    bool ok = modeSet && WriteAll(fd, content) && fsync(fd) == 0;
    // errno is captured here because close can overwrite it.
    error = ok ? 0 : errno;
    if (close(fd) != 0 && ok)
    {
        ok = false;
        error = errno;
    }
    if (!ok)
    {
        unlink(tempPath.c_str());
    }
    return ok;
}
} // namespace

bool ReadWholeFile(const std::string& path, std::string& content, int& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        error = errno;
        return false;
    }
    content.clear();
    error = 0;
    char buffer[8192];
    for (;;)
    {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0)
        {
            content.append(buffer, static_cast<size_t>(n));
        }
        else if (n == 0 || errno != EINTR)
        {
            // EINTR retries the read; a read of 0 is end of file and means success. On failure,
            // content keeps whatever was read before the error.
            error = n == 0 ? 0 : errno;
            break;
        }
    }
    close(fd);
    return error == 0;
}

bool WriteFileAtomically(const std::string& path, std::string_view content, int& error, int mode)
{
    std::string tempPath;
    if (!WriteTempFile(path, content, tempPath, error, mode))
    {
        return false;
    }
    // rename within one folder swaps the file in one step, so readers see either the old content
    // or the new.
    if (rename(tempPath.c_str(), path.c_str()) != 0)
    {
        error = errno;
        unlink(tempPath.c_str());
        return false;
    }
    return true;
}

bool CreateFileAtomically(const std::string& path, std::string_view content, int& error, int mode)
{
    std::string tempPath;
    if (!WriteTempFile(path, content, tempPath, error, mode))
    {
        return false;
    }
    // link() fails with EEXIST instead of replacing a file that is already there.
    const bool ok = link(tempPath.c_str(), path.c_str()) == 0;
    error = ok ? 0 : errno;
    // On success the target name is the remaining link to the data, so removing the temp name
    // loses nothing.
    unlink(tempPath.c_str());
    return ok;
}

std::FILE* OpenForWriting(const std::string& path, bool append, int newFileMode)
{
    const int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    // O_EXCL shows whether this call created the file. Only then is the mode forced to
    // newFileMode, and it starts as 0600 so that no wider mode exists in between.
    int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 && fchmod(fd, static_cast<mode_t>(newFileMode)) != 0)
    {
        const int error = errno;
        close(fd);
        unlink(path.c_str());
        errno = error;
        return nullptr;
    }
    // An existing file is opened without O_CREAT and keeps its mode. If the file is removed
    // between the two opens, the second open fails.
    if (fd < 0 && errno == EEXIST)
    {
        fd = open(path.c_str(), flags);
    }
    if (fd < 0)
    {
        return nullptr;
    }
    // If fdopen fails, the descriptor is closed so it does not leak.
    std::FILE* file = fdopen(fd, append ? "ab" : "wb");
    if (file == nullptr)
    {
        close(fd);
    }
    return file;
}
