#pragma once

// The shortest decimal digits that read back as a double, shared by the printf renderer's %v
// and the JSON writers; each lays them out in its own form.

#include <string>

namespace gofmt {

/// A finite double in its shortest round-trip form.
struct ShortestFloat {
  std::string sci;     // "[-]d[.ddd]e±XX", as std::to_chars writes it
  std::string digits;  // the significant digits, without sign or point
  int exp = 0;         // the decimal exponent of the first digit
  bool neg = false;
};

ShortestFloat Shortest(double v);

/// Appends `f` without an exponent: "-0.000123", "1200", "12.5".
void AppendPlainDecimal(std::string& out, const ShortestFloat& f);

}  // namespace gofmt
