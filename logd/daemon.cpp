/*
 * Polls serial instruments with one thread per bus and brings what the polls find back to the
 * owning object, which logs it, keeps the status line and starts alarm commands. Applying a
 * configuration sorts the instruments into buses, matches these to running threads, stops the
 * threads left over and queues the new instrument lists to the rest. A worker owns the port, files
 * and alarm watch of its bus and touches them in its own thread; apart from an atomic heartbeat,
 * results leave it as signals. A worker must therefore be stopped inside its thread, before that
 * thread quits and the worker is deleted.
 */
#include "logd/daemon.h"

#include "link/channels.h"
#include "link/serial.h"
#include "log/log_format.h"
#include "logd/alarm_command.h"
#include "logd/day_files.h"
#include "logd/events_file.h"
#include "logd/notify.h"

#include <QFileInfo>
#include <QSerialPort>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

namespace {

// Monotonic, so setting the wall clock cannot make a worker look stuck or alive. Heartbeats and
// the check in alive() must both use it, as its zero point means nothing by itself.
qint64 steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

notify::Priority priority_of(StateChange::Kind kind)
{
    using Kind = StateChange::Kind;
    switch (kind) {
    case Kind::Silent:
    case Kind::PortLost:
    case Kind::RowsLost:
        return notify::Priority::Warning;
    // Any other kind, such as a new file or a port that came back, is plain information.
    default:
        return notify::Priority::Info;
    }
}

// Buffer, WBGT and silence are warnings; Withdrawal, where work stops, is critical, its clearing too, so the
// one who was paged hears the end.
notify::Priority priority_of(AlarmLevel level)
{
    return level == AlarmLevel::withdrawal ? notify::Priority::Critical : notify::Priority::Warning;
}

// The zone, WBGT and silence alarms: a zone alarm's change of level replaces its raising event.
int alarm_of(AlarmLevel level)
{
    return level == AlarmLevel::wbgt ? 1 : level == AlarmLevel::silent ? 2 : 0;
}

// For the level `silent` the event's value is a duration, not a measurement, so it is worded as
// one; the others get the unit of their channel.
QString alarm_value_text(const AlarmEvent &event)
{
    const QString value = QString::number(event.value, 'g', 7);
    switch (event.level) {
    case AlarmLevel::buffer:
    case AlarmLevel::withdrawal:
        return QStringLiteral("TWL %1 %2").arg(value, data_config[twl_channel].unit);
    case AlarmLevel::wbgt:
        return QStringLiteral("hourly WBGT %1 %2").arg(value, data_config[wbgt_channel].unit);
    case AlarmLevel::silent:
        return alarm_duration_text(event.value) + QStringLiteral(" without a reading");
    }
    // Reached only for a level outside the cases above; the bare number is still better than no
    // text.
    return value;
}

// A row's failure as the status line has room for: "disk full", else the system's own last words.
QString short_reason(const QString &failure)
{
    // Looked for anywhere in the text and before the cut below, so a full disk gets the short
    // wording wherever the system's message stands.
    if (failure.contains(qt_error_string(ENOSPC)))
        return QStringLiteral("disk full");
    // The cut is at the last ": ", so earlier ones in a path or prefix do no harm: "a.csv: write:
    // Permission denied" becomes "Permission denied". A text without one is returned whole.
    const qsizetype colon = failure.lastIndexOf(QLatin1String(": "));
    return colon < 0 ? failure : failure.mid(colon + 2);
}

} // namespace

// All that belongs to one polled instrument. `cycle` is built on `*files` and declared after it,
// so it is destroyed first; keep that order.
struct BusWorker::Slot {
    Instrument instrument;
    std::unique_ptr<DayFiles> files;
    std::unique_ptr<PollCycle> cycle;
    InstrumentState state;
    std::unique_ptr<AlarmMonitor> alarms;
    std::unique_ptr<EventsFile> events;
};

BusWorker::BusWorker(QString port_path) : port_path_(std::move(port_path))
{
    // Set before the thread does anything, so alive() does not take a worker still waiting for its
    // first configure for a stuck one.
    heartbeat_ms = steady_ms();
    port_state_.port = port_path_;
}

// Defined here because destroying the slots needs the complete Slot, which only this file has.
BusWorker::~BusWorker() = default;

// Runs in the worker's thread, first to start the bus and again at each change of it. Instruments
// equal to a running one keep their slot untouched; a changed one is dropped and built anew.
// Equality leaves out the alarm command, so a new command alone disturbs nothing here.
void BusWorker::configure(const std::vector<Instrument> &instruments, const QString &device)
{
    device_ = device;
    // Made here and not in the constructor, because a QTimer must be started in the thread it
    // lives in. Later calls keep the running timer.
    if (!beat_) {
        // The polls alone would leave a bus with a long interval looking stuck to the watchdog between them.
        beat_ = new QTimer(this);
        // It also watches for silence, which no poll outcome brings when the line itself hangs.
        connect(beat_, &QTimer::timeout, this, [this] {
            heartbeat_ms = steady_ms();
            const double now = clock_seconds(QDateTime::currentDateTime());
            for (auto &slot : slots_)
                raise(*slot, slot->alarms->tick(now));
        });
        beat_->start(1000);
    }
    // A port already held stays as it is, so a change of instruments does not interrupt the ones
    // that go on.
    if (!port_) {
        QString error;
        port_ = open_port(port_path_, error);
        if (!port_) {
            // Tried again by the first poll, and at every poll after it, as the line's rule has it.
            port_ = closed_port(port_path_);
            for (const StateChange &change : port_failed(port_state_, QDateTime::currentDateTime(), error))
                emit changed(change);
        }
    }

    // Dropping comes before building: when an interval goes from 5 to 10, the old slot has let go
    // of its files before the new one opens the same folder and reads back the alarms in force.
    for (auto it = slots_.begin(); it != slots_.end();) {
        const bool kept = std::find(instruments.begin(), instruments.end(), (*it)->instrument) != instruments.end();
        if (kept) {
            ++it;
            continue;
        }
        (*it)->cycle->stop();
        it = slots_.erase(it);
    }
    for (const Instrument &instrument : instruments) {
        const bool polling =
            std::any_of(slots_.begin(), slots_.end(), [&](const auto &slot) { return slot->instrument == instrument; });
        if (polling)
            continue;
        auto slot = std::make_unique<Slot>();
        slot->instrument = instrument;
        const QDateTime now = QDateTime::currentDateTime();
        // Only a default folder may be created. A folder named in the configuration is waited for,
        // so a mount that is not there yet is not replaced by a new directory.
        slot->files = std::make_unique<DayFiles>(
            instrument.folder, now, instrument.default_folder ? DayFiles::Missing::Make : DayFiles::Missing::Wait);
        slot->state = starting_state(instrument.name, port_path_, instrument.interval, now, slot->files->path());
        slot->cycle = std::make_unique<PollCycle>(*port_, *slot->files, instrument.interval, instrument.address);
        slot->alarms = std::make_unique<AlarmMonitor>(instrument.alarms, instrument.interval);
        slot->events = std::make_unique<EventsFile>(
            instrument.folder, instrument.default_folder ? DayFiles::Missing::Make : DayFiles::Missing::Wait);
        // A restart goes on with the alarms in force rather than raising them again.
        for (const AlarmEvent &event : EventsFile::in_force(instrument.folder, now.date())) {
            slot->alarms->resume(event);
            emit resumed(instrument.name, event);
        }
        slot->alarms->tick(clock_seconds(now));
        // The plain pointer stays good when the slot moves into the vector, since only the
        // unique_ptr moves. The connection ends with the cycle, which the slot itself owns.
        Slot *raw = slot.get();
        connect(slot->cycle.get(), &PollCycle::polled, this, [this, raw](const PollOutcome &outcome) {
            take(*raw, outcome);
            heartbeat_ms = steady_ms();
        });
        // The path is empty when no day file is open yet, and then there is no new file to
        // announce.
        if (!slot->state.file.isEmpty())
            emit changed({StateChange::Kind::NewFile, instrument.name, port_path_, now, slot->state.file, slot->state});
        slot->cycle->start();
        slots_.push_back(std::move(slot));
    }
}

// Must run in the worker's thread, where the timer and the port live. The slots go before the port
// because their cycles were built on it. A second call finds nothing left to do.
void BusWorker::stop()
{
    for (auto &slot : slots_)
        slot->cycle->stop();
    slots_.clear();
    if (port_)
        close_port(*port_);
    port_.reset();
    delete beat_;
    beat_ = nullptr;
}

// Handles one poll's outcome: the raw outcome goes out first, then changes of the port, then those
// of the instrument, then alarms.
void BusWorker::take(Slot &slot, const PollOutcome &outcome)
{
    emit polled(slot.instrument.name, outcome);

    // An adapter that came, or came back under another device, may be one that another bus's names lead to too:
    // one bus each, whatever the names, or two threads would fight over the line.
    for (const auto &other : slots_) {
        // Every slot's name is looked up, not just the polled one's. A name that leads to nothing
        // existing is passed over, so pulling an adapter does not regroup the buses; only a device
        // that is there and differs from device_ does. One signal is enough, as the whole
        // configuration is applied again.
        const QString now = port_identity(other->instrument.port);
        if (now != device_ && QFileInfo::exists(now)) {
            emit regroup();
            break;
        }
    }

    // port_state_ is shared by all slots of the bus and moves on with the outcome of any of them,
    // while slot.state follows its own instrument alone.
    for (const StateChange &change : advance(port_state_, outcome))
        emit changed(change);
    for (const StateChange &change : advance(slot.state, outcome, slot.files->path()))
        emit changed(change);
    // The readings' own clock, in whole seconds as the row says it, so the trend finds these events in the rows.
    if (outcome.readings)
        raise(slot, slot.alarms->reading(clock_seconds(outcome.at), *outcome.readings));
}

// Each event is written before it is announced, so a command started for it can already find it in
// the events file. A failed write does not hold the alarm back: the event still goes out, with the
// reason beside it.
void BusWorker::raise(Slot &slot, const std::vector<AlarmEvent> &events)
{
    for (const AlarmEvent &event : events) {
        QString failure;
        try {
            slot.events->append(event);
        } catch (const LogError &error) {
            failure = error.what();
        }
        emit alarm(slot.instrument.name, event, failure);
    }
}

Daemon::Daemon(bool verbose) : verbose_(verbose)
{
    // Queued signals between threads copy their arguments, which needs these types known to Qt's
    // meta-object system.
    qRegisterMetaType<PollOutcome>();
    qRegisterMetaType<StateChange>();
    qRegisterMetaType<AlarmEvent>();
    command_ = new AlarmCommand(this);
    // The workers' signals are passed on as the daemon's own, and the daemon listens to itself, so
    // its handlers and outside listeners get the same stream.
    connect(this, &Daemon::changed, this, &Daemon::on_change);
    connect(this, &Daemon::polled, this, &Daemon::on_polled);
}

Daemon::~Daemon()
{
    // A QThread must not be destroyed while it runs.
    stop();
}

// Gives the device a port name leads to now, or the last one it led to while that is away. If a
// by-id name led to /dev/ttyUSB0 and the adapter is pulled, the answer stays /dev/ttyUSB0, so the
// bus keeps its identity. A name never seen present gives whatever port_identity says.
QString Daemon::grouping_device(const QString &port)
{
    const QString now = port_identity(port);
    if (QFileInfo::exists(now))
        return last_device_[port] = now;
    const auto last = last_device_.find(port);
    return last == last_device_.end() ? now : last->second;
}

void Daemon::apply(const Config &config)
{
    // Kept for regrouping and for finding alarm commands. On a regroup `config` is this same
    // object, and the assignment changes nothing.
    config_ = config;
    const std::vector<Bus> wanted = buses_of(config, [this](const QString &port) { return grouping_device(port); });

    // Each wanted bus goes on in the running thread of its device, or failing that one that polls any of its
    // port names: a re-plugged adapter keeps its thread and files, and an unchanged configuration changes nothing
    // while an adapter is away. What no wanted bus claims stops first, so its port is free for the bus that takes
    // its instruments.
    std::vector<BusThread *> claimed(wanted.size(), nullptr);
    const auto shares_a_name = [](const BusThread &running, const Bus &bus) {
        return std::any_of(running.instruments.begin(), running.instruments.end(), [&](const Instrument &i) {
            return std::any_of(bus.instruments.begin(), bus.instruments.end(),
                               [&](const Instrument &j) { return i.port == j.port; });
        });
    };
    // All buses are matched by device before any is matched by name, so a shared name cannot take
    // a thread that another bus has a claim to by its device.
    for (bool by_device : {true, false}) {
        for (std::size_t w = 0; w < wanted.size(); ++w) {
            for (auto &running : buses_) {
                // A bus takes at most one thread and a thread serves at most one bus.
                if (claimed[w] || std::find(claimed.begin(), claimed.end(), running.get()) != claimed.end())
                    continue;
                if (by_device ? running->identity == wanted[w].identity : shares_a_name(*running, wanted[w]))
                    claimed[w] = running.get();
            }
        }
    }
    for (auto it = buses_.begin(); it != buses_.end();) {
        if (std::find(claimed.begin(), claimed.end(), it->get()) != claimed.end()) {
            ++it;
            continue;
        }
        BusWorker *worker = (*it)->worker;
        // Blocks until the worker has closed its port, so the device is free afterwards. Called
        // from the worker's own thread this would deadlock.
        QMetaObject::invokeMethod(worker, &BusWorker::stop, Qt::BlockingQueuedConnection);
        (*it)->thread.quit();
        (*it)->thread.wait();
        // The thread has ended by now, so nothing else can be using the worker.
        delete worker;
        // Otherwise the status line would go on naming a lost port that nobody polls.
        ports_lost_.erase((*it)->port);
        it = buses_.erase(it);
    }

    std::map<QString, InstrumentState> states;
    std::set<QString> going_on;
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        const Bus &bus = wanted[w];
        BusThread *running = claimed[w];
        for (const Instrument &instrument : bus.instruments) {
            // Unchanged means the same instrument in the same thread; one that moves to another
            // bus is started anew.
            const bool unchanged = running && std::find(running->instruments.begin(), running->instruments.end(),
                                                        instrument) != running->instruments.end();
            const auto known = states_.find(instrument.name);
            if (unchanged)
                going_on.insert(instrument.name);
            // An instrument that goes on polling keeps its state; one started anew begins again.
            states[instrument.name] = unchanged && known != states_.end()
                                          ? known->second
                                          : starting_state(instrument.name, bus.port, instrument.interval,
                                                           QDateTime::currentDateTime(), QString());
        }
        if (!running) {
            auto fresh = std::make_unique<BusThread>();
            fresh->port = bus.port;
            fresh->worker = new BusWorker(bus.port);
            // Has to come before the connections are used: the worker then emits from its own
            // thread, and its signals are queued to this one. moveToThread also requires that the
            // worker has no parent.
            fresh->worker->moveToThread(&fresh->thread);
            connect(fresh->worker, &BusWorker::polled, this, &Daemon::polled);
            connect(fresh->worker, &BusWorker::changed, this, &Daemon::changed);
            connect(fresh->worker, &BusWorker::alarm, this, &Daemon::on_alarm);
            connect(fresh->worker, &BusWorker::resumed, this, &Daemon::keep_active);
            // Queued: the worker's thread asks, this one makes the buses again from the configuration in force.
            connect(fresh->worker, &BusWorker::regroup, this, [this] {
                if (!buses_.empty()) // not once stopped
                    apply(config_);
            });
            fresh->thread.setObjectName(QStringLiteral("bus %1").arg(bus.port));
            fresh->thread.start();
            running = fresh.get();
            buses_.push_back(std::move(fresh));
        } else if (running->instruments == bus.instruments && running->identity == bus.identity) {
            continue;
        }
        running->identity = bus.identity;
        running->instruments = bus.instruments;
        BusWorker *worker = running->worker;
        // Queued, so opening a slow port does not hold up this thread. The lambda carries its own
        // copies, since `bus` is gone by the time it runs.
        QMetaObject::invokeMethod(
            worker,
            [worker, instruments = bus.instruments, device = bus.identity] { worker->configure(instruments, device); },
            Qt::QueuedConnection);
    }
    states_ = std::move(states);
    // An instrument gone or started anew takes its alarms with it; one started anew takes up those in force from
    // its events file, and says them again.
    for (auto it = alarms_.begin(); it != alarms_.end();)
        it = going_on.count(it->first) ? std::next(it) : alarms_.erase(it);
    notify::status(status_text());
}

// Leaves buses_ empty, by which a regroup request still in the queue knows to do nothing. Calling
// it again is harmless.
void Daemon::stop()
{
    for (auto &bus : buses_) {
        QMetaObject::invokeMethod(bus->worker, &BusWorker::stop, Qt::BlockingQueuedConnection);
        bus->thread.quit();
        bus->thread.wait();
        delete bus->worker;
    }
    buses_.clear();
}

// False as soon as one bus has ended or missed its beat: with `within_ms` 5000, a last beat 6000
// ms ago is too old. The beat comes every second, so the limit must be well above 1000. With no
// buses the answer is true.
bool Daemon::alive(qint64 within_ms) const
{
    const qint64 now = steady_ms();
    return std::all_of(buses_.begin(), buses_.end(), [&](const auto &bus) {
        return bus->thread.isRunning() && now - bus->worker->heartbeat_ms.load() <= within_ms;
    });
}

// Builds the whole line afresh from the kept maps, for instance "2 of 3 answering; /dev/ttyUSB0
// port lost". Callers must update the maps first.
QString Daemon::status_text() const
{
    const auto count =
        std::count_if(states_.begin(), states_.end(), [](const auto &e) { return e.second.answering(); });
    QStringList parts{QStringLiteral("%1 of %2 answering").arg(count).arg(states_.size())};
    for (const auto &[port, why] : ports_lost_)
        parts << QStringLiteral("%1 port lost").arg(port);
    for (const auto &[name, state] : states_) {
        if (state.rows_failing)
            parts << QStringLiteral("%1 rows lost: %2").arg(name, short_reason(state.rows_why));
    }
    for (const auto &[name, active] : alarms_) {
        for (const auto &[alarm, event] : active)
            parts << QStringLiteral("%1 alarm: %2 since %3")
                         .arg(name, alarm_level_name(event.level),
                              clock_time(event.since).toString(QStringLiteral("HH:mm")));
    }
    if (broker_away_)
        parts << QStringLiteral("broker away since %1").arg(broker_away_->toString(QStringLiteral("HH:mm")));
    return parts.join(QLatin1String("; "));
}

void Daemon::set_broker_away(const std::optional<QDateTime> &since)
{
    // Only going away or coming back counts. If the broker is away since 10:00, a call with 10:05
    // is ignored and the first time stays.
    if (since.has_value() == broker_away_.has_value())
        return;
    broker_away_ = since;
    notify::status(status_text());
}

// Port changes go to the map of lost ports, all others to the instrument's state. The state is
// looked up and never inserted, so a late signal from an instrument already removed cannot bring
// it back into the status.
void Daemon::on_change(const StateChange &change)
{
    using Kind = StateChange::Kind;
    if (change.kind == Kind::PortLost)
        ports_lost_[change.port] = change.detail;
    else if (change.kind == Kind::PortBack)
        ports_lost_.erase(change.port);
    else if (auto it = states_.find(change.instrument); it != states_.end())
        it->second = change.state;
    notify::say(priority_of(change.kind), state_text(change));
    notify::status(status_text());
}

void Daemon::on_polled(const QString &instrument, const PollOutcome &outcome)
{
    if (!verbose_)
        return;
    QString line = instrument + QStringLiteral(": ") + outcome.at.toString(QStringLiteral("HH:mm:ss.zzz")) + ' ';
    if (outcome.readings)
        line += outcome.row_written ? QStringLiteral("row written") : "readings, row lost: " + outcome.error;
    else
        line += outcome.why_not;
    notify::say(notify::Priority::Debug, line);
}

// Keeps the alarms in force for the status line, under the key from alarm_of. Buffer and
// withdrawal share key 0, so a raised withdrawal replaces the buffer alarm and one clearing ends
// either. Resumed alarms come here directly and so run no command.
void Daemon::keep_active(const QString &instrument, const AlarmEvent &event)
{
    if (event.state == AlarmState::raised)
        alarms_[instrument][alarm_of(event.level)] = event;
    else if (auto it = alarms_.find(instrument);
             it != alarms_.end() && it->second.erase(alarm_of(event.level)) > 0 && it->second.empty())
        alarms_.erase(it);
}

void Daemon::on_alarm(const QString &instrument, const AlarmEvent &event, const QString &failure)
{
    keep_active(instrument, event);
    const QString since = clock_time(event.since).toString(QStringLiteral("HH:mm:ss"));
    notify::say(priority_of(event.level),
                QStringLiteral("%1: alarm %2: %3, %4 since %5 (%6)")
                    .arg(instrument, alarm_state_name(event.state), alarm_level_name(event.level),
                         alarm_value_text(event), since, event.rule));
    if (!failure.isEmpty())
        notify::say(notify::Priority::Error,
                    QStringLiteral("%1: alarm event not in its events file: %2").arg(instrument, failure));
    notify::status(status_text());
    emit alarmed(instrument, event);

    // The command is taken from the configuration in force and not from the worker, which is how a
    // changed command works without restarting the instrument's watch. An instrument no longer
    // configured runs none.
    const auto configured = std::find_if(config_.instruments.begin(), config_.instruments.end(),
                                         [&](const Instrument &i) { return i.name == instrument; });
    if (configured == config_.instruments.end() || configured->on_alarm.isEmpty())
        return;
    const QString format = QStringLiteral("yyyy-MM-ddTHH:mm:ss");
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("VARNEK_INSTRUMENT"), instrument);
    environment.insert(QStringLiteral("VARNEK_STATE"), alarm_state_name(event.state));
    environment.insert(QStringLiteral("VARNEK_LEVEL"), alarm_level_name(event.level));
    environment.insert(QStringLiteral("VARNEK_TIME"), clock_time(event.time).toString(format));
    environment.insert(QStringLiteral("VARNEK_SINCE"), clock_time(event.since).toString(format));
    // The bare number without its unit; for silence it is the raw duration, not the worded one of
    // the log line.
    environment.insert(QStringLiteral("VARNEK_VALUE"), QString::number(event.value, 'g', 7));
    environment.insert(QStringLiteral("VARNEK_RULE"), event.rule);
    environment.insert(QStringLiteral("VARNEK_FOLDER"), configured->folder);
    command_->run(instrument, configured->on_alarm, environment, configured->on_alarm_timeout);
}
