#include "trend/trend_window.h"

#include "trend/trend_text.h"

#include <QDir>
#include <QDockWidget>
#include <QFileInfo>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr qint64 redraw_interval_ms = 100;

// A followed log is quiet once no row came for longer than the silence threshold: a poll or two lost is not worth
// a word.
constexpr int quiet_check_ms = 5000;

} // namespace

// A word-wrapped label whose text changes with every row. In a layout, each new text would lay out the whole window
// again; held here, in a widget of no layout, it does so only when the text takes another number of lines.
class LineHolder : public QWidget {
public:
    // Holds `label`, as high as `height` gives for a width.
    LineHolder(QLabel *label, std::function<int(const QLabel &, int)> height)
        : label(label), height_for(std::move(height))
    {
        label->setParent(this);
        setSizePolicy(label->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    }

    QSize sizeHint() const override { return {label->sizeHint().width(), height()}; }
    QSize minimumSizeHint() const override { return {label->minimumSizeHint().width(), height()}; }

    // Sets the text, and the height it takes at this width.
    void set_text(const QString &text)
    {
        label->setText(text);
        fit();
    }

    void fit()
    {
        const int wanted = height_for(*label, width());
        if (wanted != height())
            setFixedHeight(wanted);
        label->setGeometry(rect());
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        fit();
    }

private:
    QLabel *label;
    std::function<int(const QLabel &, int)> height_for;
};

TrendWindow::TrendWindow(const QString &path, std::optional<double> wbgt_limit, QWidget *parent)
    : TrendWindow(QStringList{path}, wbgt_limit, {}, parent)
{
}

TrendWindow::TrendWindow(const QStringList &paths, std::optional<double> wbgt_limit, const LogSpan &span,
                         QWidget *parent)
    : QMainWindow(parent), log_follower(new LogFollower(paths, this)), chart(new TrendPlot), readout(new QLabel),
      status(new QLabel), quiet(new QLabel), channel_list(new QListWidget)
{
    log_follower->keep_span(span);
    setWindowTitle(QFileInfo(QDir::cleanPath(paths.front())).fileName() +
                   (paths.size() > 1 ? QStringLiteral(" and %1 more").arg(paths.size() - 1) : QString()) +
                   QStringLiteral(" – Varnek Trend"));
    chart->set_wbgt_limit(wbgt_limit);
    AlarmRules rules;
    rules.wbgt_limit = wbgt_limit;
    alarms = LogAlarms(rules);

    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(2);
    readout->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // With several other channels the readout is longer than a small screen is wide: it takes another line rather
    // than widening the window past the screen.
    readout->setWordWrap(true);
    readout_line = new LineHolder(readout, [](const QLabel &label, int width) { return label.heightForWidth(width); });
    readout_line->set_text(QStringLiteral("Point at the chart to read the values; drag to pan, wheel to zoom."));
    layout->addWidget(readout_line);
    // Where the window is too low for every chart, the charts scroll; the times stay in sight below them.
    auto *scroll = new QScrollArea;
    scroll->setWidget(chart);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Never narrower than the charts' legend: the charts are cut by nothing.
    scroll->setMinimumWidth(chart->minimumSizeHint().width() + scroll->verticalScrollBar()->sizeHint().width());
    layout->addWidget(scroll, 1);
    time_strip = new TimeStrip(*chart);
    layout->addWidget(time_strip);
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
    // Wide enough for every name and high enough for every channel, with room for a scroll bar on a low screen.
    const int frame = 2 * channel_list->frameWidth();
    channel_list->setMinimumWidth(channel_list->sizeHintForColumn(0) + frame +
                                  channel_list->verticalScrollBar()->sizeHint().width());
    channel_list->setMinimumHeight(channel_list->sizeHintForRow(0) * channel_list->count() + frame);
    channel_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    dock->setWidget(channel_list);
    addDockWidget(Qt::RightDockWidgetArea, dock);
    // On a narrow screen the list would leave the charts a strip: it can be put away and brought back.
    dock->setFeatures(QDockWidget::DockWidgetClosable);
    QAction *list_shown = dock->toggleViewAction();
    list_shown->setToolTip(QStringLiteral("Show or hide the list of other channels"));
    tools->addAction(list_shown);
    connect(channel_list, &QListWidget::itemChanged, this, &TrendWindow::channels_chosen);

    // A long status takes another line rather than widening the window past a small screen. The status bar asks
    // its label for no height for its width, so the label is told its height whenever its width or text changes.
    status->setWordWrap(true);
    status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    status_line = new LineHolder(status, [](const QLabel &label, int width) {
        // Just the lines' box and the margins: the status bar gives the line no more.
        const QMargins margins = label.contentsMargins();
        const int inside = std::max(1, width - margins.left() - margins.right());
        return label.fontMetrics().boundingRect(QRect(0, 0, inside, 0), Qt::TextWordWrap, label.text()).height() +
               margins.top() + margins.bottom();
    });
    statusBar()->addWidget(status_line, 1);
    quiet->setStyleSheet(QStringLiteral("color: #a04000"));
    quiet->hide();
    statusBar()->addPermanentWidget(quiet);
    quiet_check.setInterval(quiet_check_ms);
    connect(&quiet_check, &QTimer::timeout, this, &TrendWindow::show_quiet);
    connect(chart, &QCustomPlot::mouseMove, this, [this](QMouseEvent *event) {
        if (const auto key = chart->time_under(event->position())) {
            readout_line->set_text(readout_at(*key));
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
    QSize size(1200, 800);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size());
    // The list starts put away where beside it the charts would be less than twice as wide as it is.
    if (size.width() < 3 * dock->sizeHint().width())
        dock->hide();
    resize(size);
}

void TrendWindow::start()
{
    log_follower->start();
    refresh();
    quiet_check.start();
}

void TrendWindow::set_clock(std::function<QDateTime()> now)
{
    clock = std::move(now);
    show_quiet();
}

void TrendWindow::show_quiet()
{
    const std::size_t rows = log_follower->reader().rows().size();
    const double after = Coverage(growing.trend().usual).threshold();
    const double quiet_for = last_row_written.isValid() ? double(last_row_written.msecsTo(clock())) / 1000 : 0;
    if (rows == 0 || quiet_for <= after) {
        quiet->hide();
        quiet->clear();
        return;
    }
    quiet->setText(QStringLiteral("last row %1 min ago").arg(std::floor(quiet_for / 60)));
    quiet->show();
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

void TrendWindow::set_alarm_rules(const AlarmRules &rules)
{
    AlarmRules with_limit = rules;
    with_limit.wbgt_limit = alarms.rules().wbgt_limit;
    alarms = LogAlarms(with_limit);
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
        alarms = LogAlarms(alarms.rules());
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
    // An episode still in force grows with the rows.
    alarms.extend(rows, growing.trend().usual);
    chart->show_alarms(alarm_episodes(alarms.events(), rows.size() > 0 ? rows.times.back() : 0));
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
    // What a supervisor glancing at a followed log must not miss: the alarms in force at its newest row.
    const QString active = active_alarms_text(rows, alarms.active());
    if (!active.isEmpty())
        parts << QStringLiteral("alarm: ") + active;
    // The file was last written when its newest row came: that time, unlike the log's own clock, can be compared
    // with this machine's.
    if (rows.size() != rows_seen || again) {
        rows_seen = rows.size();
        last_row_written = QFileInfo(reader.path()).lastModified();
    }
    show_quiet();
    set_status(parts.join(QStringLiteral("  ·  ")));
    // Away from the chart, the readout gives the newest row: what a shift supervisor glances at. A pointer that
    // rests on the chart without having moved has not asked for another row, and must not leave "Last row" stale.
    if (rows.size() > 0 && (readout_gives_last || !chart->underMouse())) {
        readout_line->set_text(QStringLiteral("Last row: ") + readout_at(rows.times.back()));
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
    set_status(log_follower->problem() + QStringLiteral("  ·  showing what was read before"));
}

void TrendWindow::set_status(const QString &text)
{
    status_line->set_text(text);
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
