#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A pseudo-terminal pair standing in for a serial line: the program opens slave_path() as its port,
// the test plays the instrument on the master side.
//
// slave_path() is a name of this pair's own that leads to the pty, as /dev/ttyUSB0 leads to an adapter. A
// program that reopens its port by name after a hang-up then finds nothing, as with a pulled adapter, rather
// than the next pty of that number, which another test may be using.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    QString slave_path() const { return slave_path_; }
    int master_fd() const { return master_; }

    // Reads until `count` bytes have come or `timeout_ms` has passed; returns what came.
    QByteArray read_master(int count, int timeout_ms);
    void write_master(const QByteArray &bytes);
    // The instrument hangs up and its device name goes: the program's end of the line sees a hang-up from now
    // on, and slave_path() leads nowhere.
    void close_master();
    // Whether the program's end of the line is closed (the master reads a hang-up) within `timeout_ms`.
    // Also true before the program has opened it.
    bool slave_closed(int timeout_ms);

private:
    int master_ = -1;
    QTemporaryDir name_folder_;
    QString slave_path_;
};
