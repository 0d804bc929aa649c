// SPDX-License-Identifier: BSD-3-Clause
// Feeds every file of the directories given to a fuzz target once, without
// libFuzzer, so that each normal build runs the corpora and the inputs that
// once crashed as a test: a crash, a sanitizer's report or a trap fails it.
#include <QtCore/qdir.h>
#include <QtCore/qfile.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

int main(int argc, char *argv[])
{
    int inputs = 0;
    for (int i = 1; i < argc; ++i) {
        const QDir directory(QFile::decodeName(argv[i]));
        for (const QFileInfo &entry : directory.entryInfoList(QDir::Files, QDir::Name)) {
            QFile file(entry.filePath());
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(entry.filePath()));
                return 1;
            }
            // Named first: if it crashes, this is the last line.
            std::fprintf(stderr, "%s\n", qPrintable(entry.filePath()));
            const QByteArray bytes = file.readAll();
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                   std::size_t(bytes.size()));
            ++inputs;
        }
    }
    // A corpus that is not where it should be must not pass as an empty one.
    if (inputs == 0) {
        std::fprintf(stderr, "no inputs found\n");
        return 1;
    }
    std::fprintf(stderr, "%d inputs, none failed\n", inputs);
    return 0;
}
