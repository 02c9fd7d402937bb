#pragma once

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

// A folder on a filesystem of its own with little room, so that a disk can run full part-way through a row.
// Needs the right to mount (root, outside a locked-down container); folder() is empty where that is refused.
class SmallDisk {
public:
    SmallDisk()
    {
        if (!tmp.isValid())
            return;
        if (::mount("tmpfs", QFile::encodeName(tmp.path()).constData(), "tmpfs", 0, "size=64k") == 0)
            mounted = tmp.path();
        else
            refusal = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallDisk()
    {
        if (!mounted.isEmpty())
            ::umount2(QFile::encodeName(mounted).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    QString folder() const { return mounted; }
    QString why_not() const { return refusal; }

    // Takes every free block, so that only what is left in the last block of a file can still be written.
    void fill() const
    {
        const int fd = ::open(QFile::encodeName(filler_path()).constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const QByteArray block(4096, 'x');
        for (qsizetype size = block.size(); fd >= 0 && size > 0;) {
            if (::write(fd, block.constData(), size_t(size)) < 0)
                size /= 2;
        }
        if (fd >= 0)
            ::close(fd);
    }
    void make_room() const { QFile::remove(filler_path()); }

private:
    QString filler_path() const { return mounted + QStringLiteral("/filler"); }

    QTemporaryDir tmp;
    QString mounted;
    QString refusal;
};

// A limit on the size of any file this process writes, lifted again on scope exit. Past it a write stops short
// and then fails with "File too large"; the signal that would otherwise end the process is ignored meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_limit);
        saved_action = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, saved_limit.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    void lift()
    {
        if (lifted)
            return;
        ::setrlimit(RLIMIT_FSIZE, &saved_limit);
        std::signal(SIGXFSZ, saved_action);
        lifted = true;
    }

private:
    rlimit saved_limit{};
    void (*saved_action)(int) = SIG_DFL;
    bool lifted = false;
};

// While it lives, this thread meets files as the unprivileged user nobody does when the program runs as root, as
// CI runs it: permission bits then stop it as they stop the service's own user. Nothing changes for another user.
class WithoutRootsFileRights {
public:
    WithoutRootsFileRights()
    {
        if (::geteuid() == 0)
            ::setfsuid(nobody);
    }
    ~WithoutRootsFileRights()
    {
        if (::geteuid() == 0)
            ::setfsuid(0);
    }
    WithoutRootsFileRights(const WithoutRootsFileRights &) = delete;
    WithoutRootsFileRights &operator=(const WithoutRootsFileRights &) = delete;

private:
    static constexpr uid_t nobody = 65534;
};
