/*
 * Creates the file with its header before any RunLog exists, so append only has to add rows.
 */
#include "poll/run_log.h"

#include "log/reading_log.h"

std::unique_ptr<RunLog> RunLog::create(const QString &folder, const QDateTime &when, const ChannelTable &channels,
                                       QString &error)
{
    QString path = log_file_path(folder, when);
    if (const std::optional<QString> failure = create_log(path, channels)) {
        error = *failure;
        return nullptr;
    }
    return std::unique_ptr<RunLog>(new RunLog(path, channels));
}

void RunLog::append(const QDateTime &taken, const Readings &readings)
{
    // Only the time of day goes in, so rows after midnight show no change of date.
    append_row(save_path, channels, data_row(time_of_day_text(taken.time()), readings));
}
