// libFuzzer target: any bytes from the line through the reply search, acceptance, decoding and both number texts.
// Beyond not crashing, every text of every accepted reading must match the independent reference, and every
// frame the search finds must be one that acceptance takes, within the junk allowed ahead of it.
#include "bench/number_reference.h"
#include "link/frame.h"
#include "log/reading_log.h"
#include "ui/display_text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const ReplySearch search = find_reply(bytes);
    if (search.frame_at >= 0) {
        if (search.more != 0 || search.frame_at > max_leading_junk || search.frame_at + reply_size > bytes.size() ||
            !accept_and_decode(bytes.sliced(search.frame_at, reply_size)))
            std::abort();
    } else if (search.more < 0 || search.more > reply_size) {
        std::abort();
    }
    const auto readings = accept_and_decode(bytes);
    // A reply that acceptance takes as it stands is found where it starts.
    if (readings && search.frame_at != 0)
        std::abort();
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
