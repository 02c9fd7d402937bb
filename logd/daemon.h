#pragma once

#include "alarm/alarm_rules.h"
#include "logd/config.h"
#include "logd/instrument_state.h"
#include "poll/poll_cycle.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class AlarmCommand;
class DayFiles;
class QSerialPort;
class QTimer;

// The instruments of one bus, polled in turn by their poll cycles in this object's thread, over one port.
// Advances each instrument's state from its outcomes. Lives in its bus's thread.
class BusWorker : public QObject {
    Q_OBJECT

public:
    explicit BusWorker(QString port_path);
    ~BusWorker() override;

    // Steady time of the bus thread's last turn of its event loop, for the watchdog.
    std::atomic<qint64> heartbeat_ms{0};

public slots:
    // Opens the port (a port that cannot be opened is tried again at every poll) and polls `instruments`,
    // keeping every one that already polls unchanged; they were grouped on this bus as leading to `device`.
    void configure(const std::vector<Instrument> &instruments, const QString &device);
    // Every poll cycle stopped, the row in progress finished, the port closed.
    void stop();

signals:
    void polled(const QString &instrument, const PollOutcome &outcome);
    void changed(const StateChange &change);
    // An alarm of `instrument` was raised or cleared; `failure` says why its events file did not take it, or is
    // empty.
    void alarm(const QString &instrument, const AlarmEvent &event, const QString &failure);
    // An alarm in force before a restart, taken up from the day's events file.
    void resumed(const QString &instrument, const AlarmEvent &event);
    // A port name of this bus leads to another device than when the buses were made: they need making again.
    void regroup();

private:
    struct Slot;
    void take(Slot &slot, const PollOutcome &outcome);
    void raise(Slot &slot, const std::vector<AlarmEvent> &events);

    QString port_path_;
    QString device_;
    std::unique_ptr<QSerialPort> port_;
    std::vector<std::unique_ptr<Slot>> slots_;
    QTimer *beat_ = nullptr;
    PortState port_state_;
};

// The logger: one thread per bus, and the one place every outcome, change of state and alarm event passes
// (`polled`, `changed`, `alarmed`): the journal lines, the alarm command and the supervisor's status are done
// here, and the feed hooks in.
class Daemon : public QObject {
    Q_OBJECT

public:
    explicit Daemon(bool verbose);
    ~Daemon() override;

    // Polls the instruments of `config`; instruments polling already with the same settings go on untouched,
    // their states with them.
    void apply(const Config &config);
    // Every bus stopped, each poll in progress finished with its row.
    void stop();
    // Whether every bus thread has turned its event loop within `within_ms`.
    bool alive(qint64 within_ms) const;
    // "3 of 4 answering; smelter-2 rows lost: disk full; broker away since 14:03".
    QString status_text() const;
    // Every instrument's state, by name.
    const std::map<QString, InstrumentState> &states() const { return states_; }
    // The broker has been away since `since`, or (nothing) is connected or not used; for the status.
    void set_broker_away(const std::optional<QDateTime> &since);

signals:
    void polled(const QString &instrument, const PollOutcome &outcome);
    void changed(const StateChange &change);
    // An alarm of `instrument` was raised or cleared (its line said, its command started).
    void alarmed(const QString &instrument, const AlarmEvent &event);

private:
    struct BusThread {
        QString port;     // as configured
        QString identity; // the device its instruments' ports lead to
        QThread thread;
        BusWorker *worker = nullptr;
        std::vector<Instrument> instruments;
    };
    void on_change(const StateChange &change);
    void on_polled(const QString &instrument, const PollOutcome &outcome);
    void on_alarm(const QString &instrument, const AlarmEvent &event, const QString &failure);
    void keep_active(const QString &instrument, const AlarmEvent &event);
    // The device `port` leads to now (port_identity), or while it leads nowhere the one it last led to.
    QString grouping_device(const QString &port);

    bool verbose_;
    Config config_;
    // The device each port name led to when it last led anywhere: a pulled adapter's names stay one bus.
    std::map<QString, QString> last_device_;
    std::vector<std::unique_ptr<BusThread>> buses_;
    std::map<QString, InstrumentState> states_; // every instrument, by name
    std::map<QString, QString> ports_lost_;     // port → why
    std::optional<QDateTime> broker_away_;
    // The raising event of each alarm in force, by instrument and alarm (zone, WBGT, silence).
    std::map<QString, std::map<int, AlarmEvent>> alarms_;
    AlarmCommand *command_ = nullptr;
};
