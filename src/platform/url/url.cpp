#include "platform/url/url.h"
// FIXME: the parser lands with the URL layer.
