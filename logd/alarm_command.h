#pragma once

#include <QObject>
#include <QProcessEnvironment>
#include <QStringList>

// Runs a site's command at an alarm event: the program itself, no shell, with the event in its environment, as
// this process's user. Started and watched from the thread it lives in (the main one), never waited on, so no
// poll waits for it; killed when it outlives its time. What it printed and how it ended go to the journal.
class AlarmCommand : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Starts `argv` (a program's absolute path, then its arguments) with `environment` added to this process's,
    // for `instrument`'s event; killed after `timeout_s` seconds.
    void run(const QString &instrument, const QStringList &argv, const QProcessEnvironment &environment, int timeout_s);
};
