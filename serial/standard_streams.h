// Makes sure descriptors 0 to 2 are open, on the null device where they were closed, so that a
// port opened afterwards can never become the program's standard output or error. Call it first
// thing in main.
#pragma once

void KeepStandardStreamsOpen();
