// The picture decoder program: reads one picture of a format whose library
// the program does not map into itself (see picture_apart.h), then ends.
#include "picture_apart.h"

#include <cstdlib>

int main(int argc, char **argv)
{
    // Ended at once: nothing is left to flush or free, and the libraries'
    // threads and statics need not be taken down one by one.
    std::_Exit(platform::picture::decoderMain(argc, argv));
}
