#pragma once

#include <QByteArray>
#include <QFile>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

// Everything written to standard output while it lives; read without flushing, so only what the program
// flushed itself is seen.
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        file.open();
        saved = ::dup(1);
        ::dup2(file.handle(), 1);
    }
    ~StdoutCapture()
    {
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
    }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    QByteArray text() const
    {
        QFile reader(file.fileName());
        return reader.open(QIODevice::ReadOnly) ? reader.readAll() : QByteArray();
    }

private:
    QTemporaryFile file;
    int saved = -1;
};
