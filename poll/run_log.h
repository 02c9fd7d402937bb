#pragma once

#include "link/channels.h"
#include "poll/poll_cycle.h"

#include <QDateTime>
#include <QString>

#include <memory>

// The monitor's log: one file per run, made with its header at start-up, a row for every accepted reply.
class RunLog : public RowSink {
public:
    // Makes the log "TWL_Log_YYYYMMDD_HHMMSS.csv" for local time `when` in `folder`, or a free "_2", "_3", …
    // name rather than empty another run's file. nullptr, with the failure's description in `error`, when it
    // cannot be made.
    static std::unique_ptr<RunLog> create(const QString &folder, const QDateTime &when, const ChannelTable &channels,
                                          QString &error);

    // The file the rows go to.
    const QString &path() const { return save_path; }

    // Throws LogError; see append_row.
    void append(const QDateTime &taken, const Readings &readings) override;

private:
    RunLog(QString path, const ChannelTable &channels) : save_path(std::move(path)), channels(channels) {}

    QString save_path;
    ChannelTable channels;
};
