#pragma once

// Standard error carries the program's own messages and nothing else. Some
// libraries print their own complaints there with no way to turn them off
// (the JPEG XL decoder writes every step of a failed decode; fontconfig
// writes about configuration files), and one damaged picture would then
// give many lines where the program promises one. So at start the program
// keeps standard error for itself on a descriptor of its own and points
// descriptor 2, where the libraries write, at /dev/null.

#include <cstdio>

// Moves standard error aside as above. Call once, first thing in main,
// before any thread starts; later calls do nothing. In a build with
// AddressSanitizer descriptor 2 is left alone, so that its reports show.
void keepStandardErrorForOurselves();

// The stream of the program's own messages (unbuffered, as standard error
// is), and its descriptor, for asking whether it is a terminal. Standard
// error itself until keepStandardErrorForOurselves() has run.
std::FILE *userErrors();
int userErrorsFd();
