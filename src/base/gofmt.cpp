/*
 * Expands a Go-style format string against a list of type-erased arguments and turns floats into
 * their shortest decimal text. Render scans the format, collects flags, width and precision for
 * one verb at a time, and hands that with the next argument to FormatArg, which picks a conversion
 * by verb and argument kind. Conversions build their text in a local string so that Pad can apply
 * the width at the end. Mismatches between format and arguments become visible "%!" markers in the
 * output, not errors. Float text goes through Shortest, whose digits and exponent are then laid
 * out in plain or scientific form.
 */
#include "base/gofmt.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/shortest_float.hpp"

namespace gofmt {
namespace {

// One parsed directive. In width and prec, -1 means "not given", which differs from 0: "%.0s" cuts
// a string to nothing, while "%s" leaves it whole.
struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Returns the byte length of the first `runes` characters, judging each by its lead byte alone.
// For "aé", 1 gives 1 and 2 gives 3. A byte that cannot lead a sequence counts as one character,
// and a sequence cut off by the end of the text is clamped to the size.
std::size_t Utf8Prefix(std::string_view s, int runes) {
  std::size_t i = 0;
  for (int n = 0; n < runes && i < s.size(); ++n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 1;
    i = std::min(s.size(), i + len);
  }
  return i;
}

void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  int n = static_cast<int>(body.size());
  // An absent width of -1 also ends here, since no body is shorter than 0. Text wider than the
  // width is never cut.
  if (sp.width <= n) {
    out += body;
    return;
  }
  std::size_t fill = static_cast<std::size_t>(sp.width - n);
  // Tested before zero, so '-' wins when both flags are given and the fill is spaces on the right.
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: -42 under "%05d" becomes "-0042", not "00-42".
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Writes the marker for a verb that does not suit its argument, such as "%!d(string=hi)". An empty
// error has no type or text to show, so it gives "%!d(<nil>)".
void BadVerb(std::string& out, const Spec& sp, const Arg& a) {
  out += "%!";
  out += sp.verb;
  out += '(';
  if (a.kind == Kind::kError && !*a.err) {
    out += "<nil>";
  } else {
    out += a.type_name(a.ptr);
    out += '=';
    a.text(out, a.ptr, false);
  }
  out += ')';
}

void Quote(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Keep valid UTF-8 sequences, escape stray bytes.
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length check must come first: it keeps the loop below from reading past the end when the
    // text stops inside a sequence.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok) {
      out.append(s.substr(i, len));
      // The loop header adds the last step, so only len - 1 is skipped here.
      i += len - 1;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  out += '"';
}

void FormatFloatVerb(std::string& out, double v, const Spec& sp) {
  std::string body;
  if (sp.verb == 'v' || (sp.verb == 'g' && sp.prec < 0)) {
    AppendFloat(body, v);
    // Positive infinity already arrives as "+Inf", so the test on the first character prevents a
    // second sign.
    if (sp.plus && !body.empty() && body[0] != '-' && body[0] != '+') body.insert(0, "+");
  } else {
    char fmtbuf[16];
    // Builds a format such as "%+.2f" for snprintf, with 6 as the default precision. Width is left
    // out because Pad applies it afterwards.
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s.%d%c", sp.plus ? "+" : "", sp.prec < 0 ? 6 : sp.prec,
                  sp.verb);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmtbuf, v);
    body = buf;
  }
  Pad(out, body, sp, true);
}

void FormatArg(std::string& out, const Spec& sp, const Arg& a) {
  switch (sp.verb) {
    case 'T':
      Pad(out, a.type_name(a.ptr), sp, false);
      return;
    case 'v':
    case 'w':
      if (a.kind == Kind::kFloat) {
        std::string body;
        a.text(body, a.ptr, false);  // float32 and float64 differ in their shortest digits
        if (sp.plus && body[0] != '-' && body[0] != '+') body.insert(0, "+");
        Pad(out, body, sp, true);
        return;
      }
      if ((a.kind == Kind::kInt || a.kind == Kind::kUint) && (sp.plus || sp.zero)) break;
      {
        std::string body;
        a.text(body, a.ptr, sp.plus);
        Pad(out, body, sp, false);
      }
      return;
    case 's':
    case 'q':
      if (a.kind == Kind::kInt || a.kind == Kind::kUint || a.kind == Kind::kFloat ||
          a.kind == Kind::kBool || (a.kind == Kind::kError && !*a.err)) {
        BadVerb(out, sp, a);
        return;
      }
      {
        std::string body;
        a.text(body, a.ptr, false);
        // Precision cuts before quoting, so "%.2q" of "abc" gives "ab" inside complete quotes, and
        // the quotes and escapes do not count towards it.
        if (sp.prec >= 0) body.resize(Utf8Prefix(body, sp.prec));
        if (sp.verb == 'q') {
          std::string q;
          Quote(q, body);
          body = std::move(q);
        }
        Pad(out, body, sp, false);
      }
      return;
    case 't':
      if (a.kind != Kind::kBool) {
        BadVerb(out, sp, a);
        return;
      }
      Pad(out, a.b ? "true" : "false", sp, false);
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind != Kind::kFloat) {
        BadVerb(out, sp, a);
        return;
      }
      FormatFloatVerb(out, a.f, sp);
      return;
    case 'd':
    case 'x':
    case 'X':
      break;
    default:
      BadVerb(out, sp, a);
      return;
  }
  // Integer verbs.
  if (a.kind != Kind::kInt && a.kind != Kind::kUint) {
    if (sp.verb == 'x' && a.kind == Kind::kString) {
      static const char* kHex = "0123456789abcdef";
      std::string body;
      for (unsigned char c : a.s) {
        body += kHex[c >> 4];
        body += kHex[c & 0xf];
      }
      Pad(out, body, sp, false);
      return;
    }
    if (sp.verb == 'd' && a.kind == Kind::kOther) {
      // Lists and maps of integers print their elements, as Go does.
      std::string body;
      a.text(body, a.ptr, false);
      Pad(out, body, sp, false);
      return;
    }
    BadVerb(out, sp, a);
    return;
  }
  char buf[32];
  int base = sp.verb == 'd' ? 10 : 16;
  std::string body;
  if (a.kind == Kind::kInt) {
    // Negating in unsigned arithmetic keeps the lowest int64 value defined: its magnitude,
    // 9223372036854775808, does not fit in a signed 64-bit integer. The sign is added separately,
    // so -255 under "%x" gives "-ff".
    std::uint64_t mag =
        a.i < 0 ? 0 - static_cast<std::uint64_t>(a.i) : static_cast<std::uint64_t>(a.i);
    auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
    if (a.i < 0)
      body += '-';
    else if (sp.plus)
      body += '+';
    body.append(buf, r.ptr);
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, a.u, base);
    if (sp.plus) body += '+';
    body.append(buf, r.ptr);
  }
  if (sp.verb == 'X') {
    for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  Pad(out, body, sp, true);
}

}  // namespace

// Splits a finite value into sign, digits and decimal exponent: 1500 is written "1.5e+03", giving
// digits "15" and exp 3. Infinities and NaN have no 'e' to find, so callers must handle them
// first, as AppendFloat does.
ShortestFloat Shortest(double v) {
  ShortestFloat f;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  f.sci.assign(buf, r.ptr);
  const std::size_t epos = f.sci.find('e');
  // from_chars rejects a leading '+', so it is stepped over; a '-' is kept because it belongs to
  // the number.
  const char* exp_begin = f.sci.data() + epos + (f.sci[epos + 1] == '+' ? 2 : 1);
  std::from_chars(exp_begin, f.sci.data() + f.sci.size(), f.exp);
  f.neg = f.sci[0] == '-';
  for (std::size_t i = f.neg ? 1 : 0; i < epos; ++i) {
    if (f.sci[i] != '.') f.digits += f.sci[i];
  }
  return f;
}

// Places the decimal point by comparing dp with the digit count. Digits "15" give "0.0015" for exp
// -3 (two zeros added in front), "1.5" for exp 0 and "1500" for exp 3 (two zeros added behind).
void AppendPlainDecimal(std::string& out, const ShortestFloat& f) {
  if (f.neg) out += '-';
  const int dp = f.exp + 1;  // digits before the decimal point
  const int nd = static_cast<int>(f.digits.size());
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += f.digits;
  } else if (dp >= nd) {
    out += f.digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(f.digits, 0, static_cast<std::size_t>(dp));
    out += '.';
    out.append(f.digits, static_cast<std::size_t>(dp), std::string::npos);
  }
}

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  const ShortestFloat f = Shortest(v);
  // strconv's 'g' with the shortest digits decides the form as if the precision were 6.
  if (f.exp < -4 || f.exp >= 6) {
    out += f.sci;
    return;
  }
  AppendPlainDecimal(out, f);
}

// Finds the shortest digits at float precision, then reads them back as a double. Widening
// directly would expose the float's rounding: 0.1f would print as 0.10000000149011612 instead of
// 0.1.
void AppendFloat32(std::string& out, float v) {
  if (std::isnan(v) || std::isinf(v)) {
    AppendFloat(out, static_cast<double>(v));
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  double shortest = 0;
  std::from_chars(buf, r.ptr, shortest);
  AppendFloat(out, shortest);
}

std::string Render(std::string_view format, std::span<const Arg> args, int* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  if (wrapped) *wrapped = -1;
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      std::size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order and may repeat. Leading zeros are consumed here, so "%08d" sets
    // zero and leaves 8 as the width.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '+')
        sp.plus = true;
      else if (f == '-')
        sp.minus = true;
      else if (f == '#')
        sp.sharp = true;
      else if (f == ' ')
        sp.space = true;
      else if (f == '0')
        sp.zero = true;
      else
        break;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A '.' with no digits after it means precision 0, not an absent one.
      sp.prec = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        sp.prec = sp.prec * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    // "%%" takes no argument, so `next` stays where it is.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    // Must run before `next` advances. Only the position is recorded, whatever the argument's
    // kind; Errorf checks that it is an error before using it as the cause.
    if (sp.verb == 'w' && wrapped && *wrapped < 0) *wrapped = static_cast<int>(next);
    FormatArg(out, sp, args[next++]);
  }
  // Also reached after a NOVERB break, so a lone "%" with the int 1 gives "%!(NOVERB)%!(EXTRA
  // int=1)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type_name(args[k].ptr);
      out += '=';
      args[k].text(out, args[k].ptr, false);
    }
    out += ')';
  }
  return out;
}

}  // namespace gofmt
