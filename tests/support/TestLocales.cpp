#include "tests/support/TestLocales.h"
