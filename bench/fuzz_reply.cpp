// libFuzzer target: any bytes from the line through acceptance, decoding and both number texts.
// Beyond not crashing, every text of every accepted reading must match the independent reference.
#include "bench/number_reference.h"
#include "link/frame.h"
#include "log/reading_log.h"
#include "ui/display_text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto readings = accept_and_decode(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (readings) {
        for (double reading : *readings) {
            if (display_text(reading).toStdString() != reference_display_text(reading) ||
                value_text(reading).toStdString() != reference_value_text(reading)) {
                std::fprintf(stderr, "text differs for %.17g\n", reading);
                std::abort();
            }
        }
        data_row(QStringLiteral("00:00:00"), *readings);
    }
    // Also the texts of the first bytes read as a reading, so mutations reach them without a valid CRC.
    if (size >= 4) {
        const double reading = decode_reading(reinterpret_cast<const char *>(data));
        if (display_text(reading).toStdString() != reference_display_text(reading) ||
            value_text(reading).toStdString() != reference_value_text(reading))
            std::abort();
    }
    return 0;
}
