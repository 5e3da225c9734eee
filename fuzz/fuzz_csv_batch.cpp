// libFuzzer target for CSV batches: any input is a batch file read as CSV,
// record by record, as a batch reads it. Every record must come out as a
// JSON object line (or a blank line, a refusal with its reason, or one too
// long), each numbered after the one before, read as an object both by the
// batch's own reader and by Qt's (an independent witness of the JSON
// written), and every JSON line must give card options or a refusal of the
// line, never another exception or a crash.
#include "batch/batch_line.h"
#include "batch/json_line.h"
#include "batch/line_reader.h"

#include <QByteArray>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const int fd = ::memfd_create("fuzz-batch", MFD_CLOEXEC);
    require(fd >= 0);
    require(::write(fd, data, size) == ssize_t(size));
    require(::lseek(fd, 0, SEEK_SET) == 0);
    const CardOptions defaults = defaultCardOptions();
    LineReader reader(fd, BatchFormat::Csv);
    std::string line;
    long long number = 0;
    long long last = 0;
    for (;;) {
        const LineReader::Status status = reader.next(line, number);
        if (status == LineReader::Status::End)
            break;
        require(status != LineReader::Status::Stopped);
        require(number > last);
        last = number;
        if (status == LineReader::Status::Invalid) {
            require(!line.empty());
            continue;
        }
        if (status != LineReader::Status::Line || isBlank(line))
            continue;
        const QJsonDocument json =
            QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), qsizetype(line.size())));
        require(json.isObject());
        try {
            require(readJsonLineObject(line).has_value());
        } catch (const JsonLineSyntaxError &) {
            require(false);
        }
        try {
            parseBatchLine(line, defaults, "folder");
        } catch (const UsageError &) {
            // A line that gives no card.
        }
    }
    ::close(fd);
    return 0;
}
