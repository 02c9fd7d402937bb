#include "logd/daemon.h"

#include "link/serial.h"
#include "logd/day_files.h"

#include <QFileInfo>
#include <QSerialPort>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {

qint64 steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString time_text(const QDateTime &at)
{
    return at.date() == QDate::currentDate() ? at.toString(QStringLiteral("HH:mm:ss"))
                                             : at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Under systemd the journal takes a priority from a line's "<N>" prefix.
bool to_journal()
{
    static const bool journal = qEnvironmentVariableIsSet("JOURNAL_STREAM");
    return journal;
}

} // namespace

QString state_text(const StateChange &change)
{
    using Kind = StateChange::Kind;
    switch (change.kind) {
    case Kind::Answering:
        return QStringLiteral("%1: answering").arg(change.instrument);
    case Kind::Silent:
        return QStringLiteral("%1: silent since %2 — %3").arg(change.instrument, time_text(change.at), change.detail);
    case Kind::PortLost:
        return QStringLiteral("%1: port lost: %2").arg(change.port, change.detail);
    case Kind::PortBack:
        return QStringLiteral("%1: port back").arg(change.port);
    case Kind::NewFile:
        return QStringLiteral("%1: new file %2").arg(change.instrument, change.detail);
    case Kind::RowsLost:
        return QStringLiteral("%1: rows lost until the file can be written again: %2")
            .arg(change.instrument, change.detail);
    case Kind::RowsResumed:
        return QStringLiteral("%1: rows written again to %2").arg(change.instrument, change.detail);
    }
    return QString();
}

struct BusWorker::Slot {
    Instrument instrument;
    std::unique_ptr<DayFiles> files;
    std::unique_ptr<PollCycle> cycle;
    enum class State { Unknown, Answering, Silent } state = State::Unknown;
    QDateTime last_answer; // or the start, before the first answer
    QString last_path;
    bool rows_failing = false;
};

BusWorker::BusWorker(QString port_path) : port_path_(std::move(port_path))
{
    heartbeat_ms = steady_ms();
}

BusWorker::~BusWorker() = default;

void BusWorker::configure(const std::vector<Instrument> &instruments, const QString &device)
{
    device_ = device;
    if (!beat_) {
        beat_ = new QTimer(this);
        connect(beat_, &QTimer::timeout, this, [this] { heartbeat_ms = steady_ms(); });
        beat_->start(1000);
    }
    if (!port_) {
        QString error;
        port_ = open_port(port_path_, error);
        if (!port_) {
            // Tried again by the first poll, and at every poll after it, as the line's rule has it.
            port_ = closed_port(port_path_);
            port_failed_ = true;
            port_failure_ = error;
            emit changed({StateChange::Kind::PortLost, QString(), port_path_, QDateTime::currentDateTime(), error});
        }
    }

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
        slot->last_answer = now;
        slot->files = std::make_unique<DayFiles>(
            instrument.folder, now, instrument.default_folder ? DayFiles::Missing::Make : DayFiles::Missing::Wait);
        slot->cycle = std::make_unique<PollCycle>(*port_, *slot->files, instrument.interval, instrument.address);
        Slot *raw = slot.get();
        connect(slot->cycle.get(), &PollCycle::polled, this, [this, raw](const PollOutcome &outcome) {
            judge(*raw, outcome);
            heartbeat_ms = steady_ms();
        });
        if (!slot->files->path().isEmpty()) {
            slot->last_path = slot->files->path();
            emit changed({StateChange::Kind::NewFile, instrument.name, port_path_, now, slot->last_path});
        }
        slot->cycle->start();
        slots_.push_back(std::move(slot));
    }
}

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

void BusWorker::judge(Slot &slot, const PollOutcome &outcome)
{
    using Kind = StateChange::Kind;
    const QString &name = slot.instrument.name;
    emit polled(name, outcome);

    // An adapter that came, or came back under another device, may be one that another bus's names lead to too:
    // one bus each, whatever the names, or two threads would fight over the line.
    for (const auto &other : slots_) {
        const QString now = port_identity(other->instrument.port);
        if (now != device_ && QFileInfo::exists(now)) {
            emit regroup();
            break;
        }
    }

    const bool line_failed = !outcome.readings && !outcome.error.isEmpty();
    if (line_failed && !port_failed_) {
        port_failed_ = true;
        emit changed({Kind::PortLost, QString(), port_path_, outcome.at, outcome.error});
    } else if (!line_failed && port_failed_) {
        port_failed_ = false;
        emit changed({Kind::PortBack, QString(), port_path_, outcome.at, QString()});
    }

    if (outcome.readings) {
        if (slot.state != Slot::State::Answering) {
            slot.state = Slot::State::Answering;
            emit changed({Kind::Answering, name, port_path_, outcome.at, QString()});
        }
        slot.last_answer = outcome.at;
        if (outcome.row_written) {
            const QString path = slot.files->path();
            if (slot.rows_failing) {
                slot.rows_failing = false;
                emit changed({Kind::RowsResumed, name, port_path_, outcome.at, path});
            } else if (path != slot.last_path) {
                emit changed({Kind::NewFile, name, port_path_, outcome.at, path});
            }
            slot.last_path = path;
        } else if (!slot.rows_failing) {
            slot.rows_failing = true;
            emit changed({Kind::RowsLost, name, port_path_, outcome.at, outcome.error});
        }
    } else if (slot.state != Slot::State::Silent) {
        slot.state = Slot::State::Silent;
        emit changed({Kind::Silent, name, port_path_, slot.last_answer, outcome.why_not});
    }
}

Daemon::Daemon(bool verbose) : verbose_(verbose)
{
    qRegisterMetaType<PollOutcome>();
    qRegisterMetaType<StateChange>();
    connect(this, &Daemon::changed, this, &Daemon::on_change);
    connect(this, &Daemon::polled, this, &Daemon::on_polled);
}

Daemon::~Daemon()
{
    stop();
}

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
    config_ = config;
    const std::vector<Bus> wanted = buses_of(config, [this](const QString &port) { return grouping_device(port); });

    // Each wanted bus goes on in the running thread of its device, or failing that one that polls any of its
    // port names: a re-plugged adapter keeps its thread and files. What no wanted bus claims stops first, so
    // its port is free for the bus that takes its instruments.
    std::vector<BusThread *> claimed(wanted.size(), nullptr);
    const auto shares_a_name = [](const BusThread &running, const Bus &bus) {
        return std::any_of(running.instruments.begin(), running.instruments.end(), [&](const Instrument &i) {
            return std::any_of(bus.instruments.begin(), bus.instruments.end(),
                               [&](const Instrument &j) { return i.port == j.port; });
        });
    };
    for (bool by_device : {true, false}) {
        for (std::size_t w = 0; w < wanted.size(); ++w) {
            for (auto &running : buses_) {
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
        QMetaObject::invokeMethod(worker, &BusWorker::stop, Qt::BlockingQueuedConnection);
        (*it)->thread.quit();
        (*it)->thread.wait();
        delete worker;
        it = buses_.erase(it);
    }

    std::map<QString, bool> answering;
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        const Bus &bus = wanted[w];
        for (const Instrument &instrument : bus.instruments)
            answering[instrument.name] = answering_.count(instrument.name) ? answering_[instrument.name] : false;
        BusThread *running = claimed[w];
        if (!running) {
            auto fresh = std::make_unique<BusThread>();
            fresh->worker = new BusWorker(bus.port);
            fresh->worker->moveToThread(&fresh->thread);
            connect(fresh->worker, &BusWorker::polled, this, &Daemon::polled);
            connect(fresh->worker, &BusWorker::changed, this, &Daemon::changed);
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
        QMetaObject::invokeMethod(
            worker,
            [worker, instruments = bus.instruments, device = bus.identity] { worker->configure(instruments, device); },
            Qt::QueuedConnection);
    }
    answering_ = answering;
}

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

bool Daemon::alive(qint64 within_ms) const
{
    const qint64 now = steady_ms();
    return std::all_of(buses_.begin(), buses_.end(), [&](const auto &bus) {
        return bus->thread.isRunning() && now - bus->worker->heartbeat_ms.load() <= within_ms;
    });
}

QString Daemon::status_text() const
{
    const auto count = std::count_if(answering_.begin(), answering_.end(), [](const auto &e) { return e.second; });
    return QStringLiteral("%1 of %2 %3 answering")
        .arg(count)
        .arg(answering_.size())
        .arg(answering_.size() == 1 ? "instrument" : "instruments");
}

void Daemon::on_change(const StateChange &change)
{
    using Kind = StateChange::Kind;
    if (change.kind == Kind::Answering || change.kind == Kind::Silent) {
        if (auto it = answering_.find(change.instrument); it != answering_.end())
            it->second = change.kind == Kind::Answering;
    }
    const bool trouble = change.kind == Kind::Silent || change.kind == Kind::PortLost || change.kind == Kind::RowsLost;
    QTextStream err(stderr);
    if (to_journal())
        err << (trouble ? "<4>" : "<6>");
    err << state_text(change) << Qt::endl;
}

void Daemon::on_polled(const QString &instrument, const PollOutcome &outcome)
{
    if (!verbose_)
        return;
    QTextStream err(stderr);
    if (to_journal())
        err << "<7>";
    err << instrument << ": " << outcome.at.toString(QStringLiteral("HH:mm:ss.zzz")) << " ";
    if (outcome.readings)
        err << (outcome.row_written ? "row written" : "readings, row lost: " + outcome.error);
    else
        err << outcome.why_not;
    err << Qt::endl;
}
