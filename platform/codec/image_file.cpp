#include "codec/image_file.h"

#include "codec/bmp.h"
#include "codec/errors.h"
#include "codec/memory.h"

#include <QIODevice>
#include <QImageWriter>

#include <exception>

namespace platform {

namespace {

// A QIODevice that hands what is written to it on to a sink, for encoders
// that write to devices. The sink's error is kept to be thrown again once
// the encoder has given up.
class SinkDevice final : public QIODevice {
public:
    explicit SinkDevice(ByteSink &sink) : sink_(sink) { open(QIODevice::WriteOnly); }

    void rethrow() const
    {
        if (error_)
            std::rethrow_exception(error_);
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }

    qint64 writeData(const char *data, qint64 size) override
    {
        if (error_)
            return -1;
        try {
            sink_.write(data, static_cast<std::size_t>(size));
        } catch (...) {
            error_ = std::current_exception();
            return -1;
        }
        return size;
    }

private:
    ByteSink &sink_;
    std::exception_ptr error_;
};

void writePng(const QImage &image, ByteSink &sink)
{
    // The toolkit's encoder does not report every allocation it fails.
    requireHeadroom();
    SinkDevice device(sink);
    QImageWriter writer(&device, "png");
    const bool written = writer.write(image);
    device.rethrow();
    if (!written)
        throw streamWriteError();
}

} // namespace

FileContent imageFileContent(const QImage &image, ImageFileFormat format)
{
    if (format == ImageFileFormat::Bmp)
        return FileContent{bmpFileSize(image), [image](ByteSink &sink) { writeBmp(image, sink); }};
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        throw invalidBitmap();
    return FileContent{std::nullopt, [image](ByteSink &sink) { writePng(image, sink); }};
}

void writeImageFile(const std::string &path, const QImage &image, ImageFileFormat format)
{
    writeFileSafely(path, imageFileContent(image, format));
}

} // namespace platform
