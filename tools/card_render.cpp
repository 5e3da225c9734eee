#include "card_render.h"

#include "card_io.h"

#include "CardDefaults.h"
#include "CardFields.h"
#include "DrawPicMessage.h"
#include "codec/errors.h"
#include "graphics/fonts.h"
#include "graphics/loaded_faces.h"

#include <QCoreApplication>
#include <QFile>

#include <new>
#include <string>

#include <unistd.h>

CardFields cardFields(const CardOptions &options)
{
    CardFields fields;
    fields.headFile = options.avatar ? *options.avatar : defaultAvatarFile();
    fields.width = options.width;
    fields.height = options.height;
    fields.nickName = options.nickName;
    fields.signature = options.signature;
    if (options.textFile) {
        fields.content = readTextFile(*options.textFile);
        fields.contentSource = ContentSource::File;
    } else {
        fields.content = options.text;
    }
    fields.fontName = options.fontFile ? platform::fontFileFace(*options.fontFile) : options.fontName;
    return fields;
}

std::string defaultAvatarFile()
{
    // The program's path from the system, as the toolkit's text for it
    // could not keep a name that is not UTF-8.
    std::string program(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", program.data(), program.size());
    std::string folder;
    if (length > 0 && static_cast<std::size_t>(length) < program.size()) {
        program.resize(static_cast<std::size_t>(length));
        folder = program.substr(0, program.rfind('/'));
    } else {
        folder = QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString();
    }
    return folder + '/' + CardDefaults::kAvatarFileName;
}

platform::Bitmap drawCard(const CardOptions &options)
{
    try {
        return BuildPicMessage(describeCard(cardFields(options)), options.autoFit,
                               options.shownTime, options.scale);
    } catch (const std::bad_alloc &) {
        platform::forgetLoadedFaces();
        throw;
    } catch (const platform::Error &e) {
        // Faces that failed for want of memory stay with this thread's fonts
        // and would spoil its next cards; they are loaded again instead.
        if (e.kind() == platform::Error::Kind::OutOfResources)
            platform::forgetLoadedFaces();
        throw;
    }
}

platform::FileContent cardFileContent(const CardOptions &options)
{
    const platform::Bitmap card = drawCard(options);
    // The window would save an empty card as a 0-byte file, which no viewer
    // opens; a script is better told at once.
    if (card.isEmpty())
        throw platform::Error(platform::Error::Kind::Other,
                              "The card is empty (" + std::to_string(card.width()) + " x " +
                                  std::to_string(card.height()) +
                                  " pixels): nothing was written");
    return platform::imageFileContent(card.image(),
                                      options.format.value_or(formatForPath(options.output)));
}

void renderCardFile(const CardOptions &options)
{
    writeCardFile(options.output, cardFileContent(options));
}
