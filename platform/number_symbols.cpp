/*
 * Supplies number symbols from the testing override while one is set, otherwise from the
 * environment's locale, which is read on the first call that finds no override. Callers receive
 * copies, so a later override does not alter symbols already handed out.
 */
#include "platform/number_symbols.h"

#include <langinfo.h>
#include <locale.h>

#include <mutex>

namespace platform {
namespace {

NumberSymbols environment_symbols() {
  NumberSymbols symbols;
  locale_t locale = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return symbols;
  const char* decimal = nl_langinfo_l(RADIXCHAR, locale);
  const char* grouping = nl_langinfo_l(THOUSEP, locale);
  // An empty radix keeps the default ".", while an empty separator is accepted because it means no
  // grouping.
  if (decimal != nullptr && *decimal != '\0') symbols.decimal_separator = decimal;
  if (grouping != nullptr) symbols.grouping_separator = grouping;
  // The strings belong to the locale, so they are copied before it is freed.
  freelocale(locale);
  return symbols;
}

std::mutex override_mutex;
std::optional<NumberSymbols> override_symbols;

}  // namespace

NumberSymbols current_number_symbols() {
  {
    std::lock_guard lock(override_mutex);
    if (override_symbols) return *override_symbols;
  }
  // Never destroyed: numbers are formatted on threads that run until the process ends.
  static const NumberSymbols& user = *new const NumberSymbols(environment_symbols());
  return user;
}

void set_number_symbols_for_testing(std::optional<NumberSymbols> symbols) {
  std::lock_guard lock(override_mutex);
  override_symbols = std::move(symbols);
}

}  // namespace platform
