#include "settings/address.h"
