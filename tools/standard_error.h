#pragma once

// vellora-card's standard error carries its own lines only: one line per
// error, a batch's reports, the server's log. Some decoders print their own
// diagnostics on the process's standard error and offer no way to stop
// them (libjxl for a damaged JPEG XL file, dav1d under libheif for an AVIF
// item without data). So the program keeps the standard error it was given
// for itself and points descriptor 2, which the libraries write to, at
// /dev/null.

#include <cstdio>

// Takes standard error for the program: its own lines go through
// programErrors() from now on, what the libraries write to descriptor 2 is
// dropped. Sanitizer reports still reach the original standard error.
// Call once, first thing in main. Where it cannot (no descriptor left),
// everything stays as it was.
void takeStandardError();

// The program's own standard error: the original one once takeStandardError()
// has run, stderr before. Unbuffered, as stderr is.
std::FILE *programErrors();

// The descriptor under programErrors(), to ask whether it is a terminal.
int programErrorsFd();
