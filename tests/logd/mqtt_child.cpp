// A logger's publisher in a process of its own, for the tests that kill or stop it: connects to the broker on
// 127.0.0.1 at the port given, says "delivered" once its first reading is in, then waits to be killed, or
// stops as the logger does when its input ends.
#include "logd/mqtt_publisher.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    MqttSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = QString::fromLatin1(argv[1]).toInt();
    MqttPublisher publisher(settings, {{QStringLiteral("bay-1"), 1, 1}}, QStringLiteral("child-host"));
    if (const auto failure = publisher.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(*failure));
        return 1;
    }
    PollOutcome outcome;
    outcome.at = QDateTime::currentDateTime();
    outcome.readings = Readings{};
    publisher.publish(0, outcome);
    for (int i = 0; i < 1000 && publisher.counters().delivered == 0; ++i)
        QThread::msleep(10);
    std::printf("delivered\n");
    std::fflush(stdout);
    char line[16];
    while (std::fgets(line, sizeof line, stdin))
        ;
    return 0;
}
