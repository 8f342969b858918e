#include "platform/http/http.h"
// FIXME: the libcurl client lands with the probe.
