#include "serial/standard_streams.h"

// A HANDLE is not a small number handed out lowest first, so a port can never take the place of
// a closed standard stream: there is nothing to reserve.
void KeepStandardStreamsOpen() {}
