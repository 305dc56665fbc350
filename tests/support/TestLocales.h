// Locales for tests, compiled with localedef into a temporary folder that
// LOCPATH points at: no root and no generated system locales needed.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

/// EnsureTestLocales - Compiles the named locales ("en_US.UTF-8",
/// "en_GB.UTF-8", ...) once per build tree into its tests/locales folder and
/// sets LOCPATH to it. Returns false when localedef or the locale sources are
/// missing.
bool EnsureTestLocales(const std::vector<std::string>& names);

/// UseCTimeLocale - Dates in the C locale (weeks from Sunday), whatever the
/// machine's LANG and LC_ALL say.
void UseCTimeLocale();

}  // namespace testing_support
