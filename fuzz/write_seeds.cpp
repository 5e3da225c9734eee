// Writes the test fixtures' sample BMP files into a folder, as the fuzzer's
// starting corpus.
#include "bmp_fixtures.h"

#include <QDir>
#include <QFile>

#include <cstdio>

// Turns each in-memory sample into one .bmp file named after it, giving up at the first failure
// with status 1 and leaving earlier files in place.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    for (const auto &[name, bytes] : bmpfix::sampleFiles()) {
        QFile file(folder + "/" + QString::fromStdString(name) + ".bmp");
        // WriteOnly truncates, so a rerun into the same folder replaces old samples; a short write
        // counts as a failure.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
    }
    return 0;
}
