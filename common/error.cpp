/*
 * Builds the immutable records that copies of an Error share, walks their chains of causes, and
 * turns a printf-style format into one fmt call per conversion. Each factory makes a fresh record,
 * so two errors with the same text never compare equal; the distinguished errors are
 * function-local statics, made once and returned by reference, so identity checks can find them.
 * sprintfImpl scans the format from left to right and turns each conversion's flags, width,
 * precision and verb into an fmt spec. It calls the operand's own formatter through the PrintfArg
 * table, and falls back to a plain spec when fmt rejects the first.
 */
#include "common/error.h"

namespace common {

namespace {
// text() returns this for success, so it can hand out a reference without allocating; being
// static, it outlives every caller.
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::nullopt, nullptr}));
}

Error Error::WithCode(int code, std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), code, nullptr}));
}

Error Error::Wrap(Error cause, std::string text) {
  // Takes the cause's record, not the Error, so records link directly; a success cause gives a
  // null link, which cause() turns back into an empty Error and which ends the chain.
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::nullopt, std::move(cause.rep_)}));
}

const std::string& Error::text() const { return rep_ ? rep_->text : emptyText(); }

std::optional<int> Error::code() const { return rep_ ? rep_->code : std::nullopt; }

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

// Follows err through each cause by identity; for example, Errorf("reading: %w", ErrEOF()) links
// ErrEOF's record, so the second step matches. The loop never runs for an empty err, hence the
// last line: two successes match, and a success target never matches a real error.
bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.cause()) {
    if (e == target) return true;
  }
  return !err && !target;
}

const Error& ErrEOF() {
  static const Error err = Error::New("EOF");
  return err;
}

const Error& ErrCanceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

}  // namespace common

namespace common::detail {

std::string sprintfImpl(std::string_view format, const PrintfArg* args, size_t count) {
  std::string out;
  // Assumes about 16 bytes per operand to cut reallocations; it is only a size hint.
  out.reserve(format.size() + 16 * count);
  // The index of the next operand; every conversion except "%%" takes one, in order.
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    // %[flags][width][.precision]verb
    size_t j = i + 1;
    // Kept as single characters: GCC 12 warns falsely (-Wrestrict) when
    // short string literals are assigned to std::string here.
    char align = 0, sign = 0;
    bool zero = false, alt = false;
    // Flags may come in any order and may repeat; '-' becomes fmt's left alignment.
    for (; j < format.size(); ++j) {
      char f = format[j];
      if (f == '-') align = '<';
      else if (f == '+' || f == ' ') sign = f;
      else if (f == '0') zero = true;
      else if (f == '#') alt = true;
      else break;
    }
    size_t widthStart = j;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
    std::string width(format.substr(widthStart, j - widthStart));
    std::string precision;
    // A bare dot, as in "%.f", becomes ".0", as in printf.
    if (j < format.size() && format[j] == '.') {
      size_t p = ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
      precision = "." + std::string(format.substr(p, j - p));
      if (precision == ".") precision = ".0";
    }
    if (j >= format.size()) {  // a lone '%' at the end stays as written
      out.append(format.substr(i));
      break;
    }
    char verb = format[j];
    i = j;
    // When the operands are used up, this prints, for example, "%!d(MISSING)", and the loop goes
    // on without consuming anything.
    if (next >= count) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const PrintfArg& arg = args[next++];
    std::string type;
    // Maps printf verbs to fmt type letters: 'F' becomes 'f' and 'q' becomes fmt's escaped '?'
    // form; s, v, w and any unknown verb get no type, so fmt uses the operand's default
    // presentation.
    switch (verb) {
      case 'd': case 'x': case 'X': case 'o': case 'f': case 'e': case 'g': case 'c':
        type = std::string(1, verb);
        break;
      case 'F': type = "f"; break;
      case 'E': type = "E"; break;
      case 'G': type = "G"; break;
      case 'q': type = "?"; break;
      default: break;  // s, v, w and anything else: the default form
    }
    // For example, "%-+8.3f" gives "<+8.3f" and "%08x" gives "08x"; '0' is left out when '-' is
    // given, as '-' overrides it in printf.
    std::string spec;
    if (align) spec.push_back(align);
    if (sign) spec.push_back(sign);
    if (alt) spec.push_back('#');
    if (zero && !align) spec.push_back('0');
    spec += width;
    spec += precision;
    spec += type;
    // Keeps only alignment and width, so a verb that does not fit its operand (such as %d on a
    // text, which fmt rejects) still prints the operand in its default form, padded as asked.
    std::string plain;
    if (align) plain.push_back(align);
    plain += width;
    try {
      out += arg.format(arg.value, spec);
    } catch (const fmt::format_error&) {
      out += arg.format(arg.value, plain);
    }
  }
  return out;
}

}  // namespace common::detail
