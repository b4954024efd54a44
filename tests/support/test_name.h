// Names for the instances of parameterised tests, made from their readable descriptions:
// GoogleTest accepts only letters, digits and underscores there.
#pragma once

#include <cctype>
#include <string>

namespace qmtest {

// `what` with every character other than a letter or digit turned into '_'.
inline std::string test_name_of(const std::string& what) {
  std::string name = what;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

}  // namespace qmtest
