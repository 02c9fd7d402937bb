#include "trend/trend_window.h"

#include "trend/trend_text.h"

#include <QDir>
#include <QDockWidget>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr qint64 redraw_interval_ms = 100;

} // namespace

TrendWindow::TrendWindow(const QString &path, std::optional<double> wbgt_limit, QWidget *parent)
    : TrendWindow(QStringList{path}, wbgt_limit, {}, parent)
{
}

TrendWindow::TrendWindow(const QStringList &paths, std::optional<double> wbgt_limit, const LogSpan &span,
                         QWidget *parent)
    : QMainWindow(parent), log_follower(new LogFollower(paths, this)), chart(new TrendPlot), readout(new QLabel),
      status(new QLabel), channel_list(new QListWidget)
{
    log_follower->keep_span(span);
    setWindowTitle(QFileInfo(QDir::cleanPath(paths.front())).fileName() +
                   (paths.size() > 1 ? QStringLiteral(" and %1 more").arg(paths.size() - 1) : QString()) +
                   QStringLiteral(" – Varnek Trend"));
    chart->set_wbgt_limit(wbgt_limit);

    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(4, 4, 4, 4);
    readout->setTextInteractionFlags(Qt::TextSelectableByMouse);
    readout->setText(QStringLiteral("Point at the chart to read the values; drag to pan, wheel to zoom."));
    layout->addWidget(readout);
    layout->addWidget(chart, 1);
    setCentralWidget(central);

    QToolBar *tools = addToolBar(QStringLiteral("View"));
    tools->setMovable(false);
    QAction *whole = tools->addAction(QStringLiteral("Whole run"));
    whole->setShortcut(Qt::Key_Home);
    whole->setToolTip(QStringLiteral("Show the whole run again (Home)"));
    connect(whole, &QAction::triggered, this, [this] {
        chart->show_whole_run();
        chart->replot();
    });

    for (std::size_t c = 0; c < channel_count; ++c) {
        if (std::find(charted_channels.begin(), charted_channels.end(), c) != charted_channels.end())
            continue;
        auto *item = new QListWidgetItem(channel_label(c));
        item->setData(Qt::UserRole, int(c));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        channel_list->addItem(item);
    }
    auto *dock = new QDockWidget(QStringLiteral("Other channels"));
    dock->setFeatures(QDockWidget::NoDockWidgetFeatures);
    channel_list->setMaximumWidth(260);
    dock->setWidget(channel_list);
    addDockWidget(Qt::RightDockWidgetArea, dock);
    connect(channel_list, &QListWidget::itemChanged, this, &TrendWindow::channels_chosen);

    statusBar()->addWidget(status, 1);
    connect(chart, &QCustomPlot::mouseMove, this, [this](QMouseEvent *event) {
        if (const auto key = chart->time_under(event->position())) {
            readout->setText(readout_at(*key));
            readout_gives_last = false;
        }
    });
    connect(chart, &TrendPlot::view_changed, this,
            [this] { chart->refine_view(log_follower->reader().rows(), growing.trend()); });
    connect(log_follower, &LogFollower::changed, this, &TrendWindow::changed);
    refresh_later.setSingleShot(true);
    connect(&refresh_later, &QTimer::timeout, this, &TrendWindow::refresh);
    connect(log_follower, &LogFollower::failed, this, &TrendWindow::show_problem);
    // The window keeps the readings it draws: a long log in all 13 channels takes nearly twice the memory.
    log_follower->keep(drawn_channels());
    resize(1200, 800);
}

void TrendWindow::start()
{
    log_follower->start();
    refresh();
}

void TrendWindow::changed()
{
    if (refresh_later.isActive())
        return;
    const qint64 since = since_refresh.isValid() ? since_refresh.elapsed() : redraw_interval_ms;
    if (since >= redraw_interval_ms)
        refresh();
    else
        refresh_later.start(int(redraw_interval_ms - since));
}

void TrendWindow::refresh()
{
    since_refresh.start();
    const LogReader &reader = log_follower->reader();
    const LogRows &rows = reader.rows();
    // A log read again from its start is drawn anew, and so is one whose earlier figures changed; otherwise only
    // the new rows are worked through.
    bool again = log_follower->restarts() != restarts_seen || growing.rows() == 0;
    if (again) {
        restarts_seen = log_follower->restarts();
        growing = GrowingFigures();
    }
    // The other channels chosen are drawn once their readings are there.
    std::vector<std::size_t> shown(charted_channels.begin(), charted_channels.end());
    for (const std::size_t c : chosen_channels) {
        if (reader.readings()[c])
            shown.push_back(c);
    }
    if (shown != chart->shown_channels()) {
        chart->set_extra_channels(std::vector<std::size_t>(shown.begin() + charted_channels.size(), shown.end()));
        again = true;
    }
    again = growing.extend(rows) || again;
    if (again)
        chart->show_data(rows, growing.trend());
    else
        chart->show_more(rows, growing.trend());
    // Before the window is shown, showing it draws the chart.
    if (chart->isVisible())
        chart->replot(QCustomPlot::rpQueuedReplot);

    QStringList parts{reader.current_file(), count_text(rows.size(), QStringLiteral("row"), QStringLiteral("rows"))};
    if (rows.size() > 0) {
        parts << QStringLiteral("span ") + duration_text(rows.times.back() - rows.times.front());
        if (!growing.trend().silences.empty())
            parts << count_text(growing.trend().silences.size(), QStringLiteral("silence"), QStringLiteral("silences"));
    }
    const std::vector<SkippedLine> &skipped = reader.skipped();
    parts << count_text(skipped.size(), QStringLiteral("line skipped"), QStringLiteral("lines skipped"));
    if (skipped_much(reader))
        parts << QStringLiteral("more than a tenth of the lines skipped");
    if (reader.date_from_modification())
        parts << QStringLiteral("no date in the file name: dates from its modification date");
    if (!rows.date_changes.empty())
        parts << count_text(rows.date_changes.size(), QStringLiteral("date inferred from the times of day"),
                            QStringLiteral("dates inferred from the times of day"));
    if (!rows.set_backs.empty())
        parts << (rows.set_backs.size() == 1 ? QStringLiteral("clock set back once")
                                             : QStringLiteral("clock set back %1 times").arg(rows.set_backs.size()));
    if (rows.size() > 0)
        parts << QStringLiteral("Last row ") + time_text(rows.wall_time(rows.size() - 1), false);
    status->setText(parts.join(QStringLiteral("  ·  ")));
    // Away from the chart, the readout gives the newest row: what a shift supervisor glances at. A pointer that
    // rests on the chart without having moved has not asked for another row, and must not leave "Last row" stale.
    if (rows.size() > 0 && (readout_gives_last || !chart->underMouse())) {
        readout->setText(QStringLiteral("Last row: ") + readout_at(rows.times.back()));
        readout_gives_last = true;
    }

    QStringList named;
    for (std::size_t i = 0; i < std::min<std::size_t>(skipped.size(), 20); ++i)
        named << QStringLiteral("line %1: %2").arg(skipped[i].line).arg(skipped[i].reason);
    if (skipped.size() > 20)
        named << QStringLiteral("and %1 more").arg(skipped.size() - 20);
    status->setToolTip(named.join(QLatin1Char('\n')));
}

void TrendWindow::show_problem()
{
    status->setText(log_follower->problem() + QStringLiteral("  ·  showing what was read before"));
}

void TrendWindow::channels_chosen()
{
    std::vector<std::size_t> chosen;
    for (int i = 0; i < channel_list->count(); ++i) {
        if (channel_list->item(i)->checkState() == Qt::Checked)
            chosen.push_back(std::size_t(channel_list->item(i)->data(Qt::UserRole).toInt()));
    }
    chosen_channels = chosen;
    // A channel not kept so far means reading the log again: for a long one, a moment.
    const std::bitset<channel_count> kept = drawn_channels(chosen);
    const bool reading = (kept & ~log_follower->reader().readings()).any();
    if (reading)
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    log_follower->keep(kept);
    if (reading)
        QGuiApplication::restoreOverrideCursor();
    refresh();
}

QString TrendWindow::readout_at(double key) const
{
    return row_readout(log_follower->reader().rows(), growing.trend(), chart->shown_channels(), key);
}
