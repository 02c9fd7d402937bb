#include "log/reading_log.h"

LogError::LogError(const QString &description) : std::runtime_error(description.toStdString()) {}
