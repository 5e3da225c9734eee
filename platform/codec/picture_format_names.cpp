// Prints the names of every picture format the reader takes, as a sentence
// ("BMP, PNG, ... or JPEG XL"), for the manual pages made at build time.
#include "codec/picture_reader.h"

#include <cstdio>

int main()
{
    std::puts(platform::readablePictureNames().c_str());
    return 0;
}
