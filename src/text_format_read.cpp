// Protobuf text format read into message bytes: the whole syntax, with
// failures named by line and column, on a budgeted arena under the call's
// memory ceiling; nesting counts against max_depth and recursion goes only
// as deep as the C stack allows. text_format_write.cpp writes the text.
#include <float.h>
#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vantel.h"

// Turns one text into serialised message bytes in two steps: a recursive descent over the text
// builds a upb message on the arena, then a writer encodes that message. The parsing functions
// share one text_parser, which holds the cursor, the arena and the first failure. A function that
// fails records why and returns false, and its callers return at once. vtl_from_text prepares the
// inputs and hands from_text_run to vtl_budget_run, which supplies the budget. Only after that run
// does it turn the recorded place into a line and column, so the parser must outlive the run.
enum { kDetailSize = 1024 };

// Values parsed between two interrupt checks.
static const uint32_t kInterruptEvery = 65536;

// ---- text to message ------------------------------------------------------------

struct text_parser {
  // Kept apart from p because place_of counts lines from the beginning of the text once a failure
  // is reported.
  const char* start;
  // The next unread byte. A function that tries one reading and then another must put it back
  // itself, as parse_bool_value does.
  const char* p;
  const char* end;
  const upb_DefPool* pool;
  vtl_ceilings* cache;
  vtl_budget* budget;
  upb_Arena* arena;
  // True when the caller gave a finite max_memory of zero or more. An expanded Any then leaves the
  // budget's limit alone.
  bool fixed_limit;
  // Lies between 0 and 65535. The outermost fields are depth 0 and are not checked, so a max_depth
  // of 0 allows a flat message but no nested one.
  int max_depth;
  // Scalars read so far in the whole text. Wrapping at 2^32 does not disturb the interrupt checks,
  // since 2^32 is a multiple of 65536.
  uint32_t values;
  // Lends each running parse_fields its array of seen flags, taken and given back in nesting
  // order.
  vtl_scratch scratch;
  // The first failure: its error's name, what went wrong, and where.
  const char* error;
  // Filled only when error is "text_format"; the other errors carry a name and a place but no
  // words.
  char detail[kDetailSize];
  const char* at;
};

// Records a failure of the text at a place in it; always false.
static bool parse_fail(text_parser* s, const char* at, const char* format, ...) {
  // A later, vaguer message from a caller must not replace the one recorded nearest to the cause.
  if (s->error != NULL) return false;
  s->error = "text_format";
  s->at = at;
  va_list args;
  va_start(args, format);
  // Names quoted from the text can be of any length; vsnprintf cuts the message to the buffer and
  // still terminates it.
  vsnprintf(s->detail, kDetailSize, format, args);
  va_end(args);
  return false;
}

// For failures that are not about the syntax, such as depth or memory. The place is wherever the
// cursor stands.
static bool parse_fail_as(text_parser* s, const char* error) {
  if (s->error == NULL) {
    s->error = error;
    s->at = s->p;
  }
  return false;
}

static bool out_of_memory(text_parser* s) { return parse_fail_as(s, vtl_memory_error(s->budget)); }

// Line and column (1-based; columns in characters) of a place in a text.
static void place_of(const char* start, const char* at, int* line, int* column) {
  int l = 1, c = 1;
  for (const char* q = start; q < at; q++) {
    if (*q == '\n') {
      l++;
      c = 1;
    } else if (((unsigned char)*q & 0xC0) != 0x80) {
      c++;
    }
    // Stops counting before either int can overflow on a huge text.
    if (l == INT_MAX || c == INT_MAX) break;
  }
  *line = l;
  *column = c;
}

// Skips white space and comments (# to the end of the line).
static void skip_space(text_parser* s) {
  // The newline that ends a comment is left for the next round, so runs of blanks and comments in
  // any order are passed in one call. A '#' inside a string never gets here, because literal_end
  // walks strings by itself.
  while (s->p < s->end) {
    char c = *s->p;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      s->p++;
    } else if (c == '#') {
      while (s->p < s->end && *s->p != '\n') s->p++;
    } else {
      break;
    }
  }
}

// Moves past white space even when the answer is false, so the cursor then stands on the next
// token.
static bool at_char(text_parser* s, char c) {
  skip_space(s);
  return s->p < s->end && *s->p == c;
}

// When the character differs, only white space is consumed. That lets callers use it for optional
// tokens and ignore the result.
static bool take_char(text_parser* s, char c) {
  if (!at_char(s, c)) return false;
  s->p++;
  return true;
}

// Compares ASCII ranges instead of calling isalpha, so the locale has no influence and bytes of
// 0x80 and above are never letters.
static bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
static bool is_digit(char c) { return c >= '0' && c <= '9'; }
static bool is_word_char(char c) { return is_letter(c) || is_digit(c); }
// An identifier at the current place (empty when there is none).
static upb_StringView take_identifier(text_parser* s) {
  // The view points into the text and is not NUL-terminated. An empty result still leaves the
  // cursor past any white space.
  skip_space(s);
  const char* begin = s->p;
  if (s->p < s->end && is_letter(*s->p)) {
    while (s->p < s->end && is_word_char(*s->p)) s->p++;
  }
  upb_StringView out = {begin, (size_t)(s->p - begin)};
  return out;
}

static bool text_equals(upb_StringView a, const char* word) {
  size_t n = strlen(word);
  return a.size == n && memcmp(a.data, word, n) == 0;
}

// Describes what stands at a place, for messages: the token or the end.
static const char* what_is_at(const text_parser* s, const char* at, char* buf, size_t size) {
  // The result is either a constant or buf, so the caller must keep buf alive while using it. A
  // word is cut at 40 bytes; with quotes and terminator that fits the 64 bytes expected()
  // provides.
  if (at >= s->end) return "the end of the text";
  size_t n = 0;
  if (is_word_char(*at)) {
    while (at + n < s->end && n < 40 && (is_word_char(at[n]) || at[n] == '.')) n++;
  } else {
    // One character, whole when it is UTF-8 of several bytes.
    n = 1;
    while (at + n < s->end && n < 4 && ((unsigned char)at[n] & 0xC0) == 0x80) n++;
  }
  snprintf(buf, size, "'%.*s'", (int)n, at);
  return buf;
}

static bool expected(text_parser* s, const char* what) {
  // Skipping first makes both the quoted token and the recorded place refer to what follows the
  // white space.
  skip_space(s);
  char buf[64];
  return parse_fail(s, s->p, "expected %s, found %s", what, what_is_at(s, s->p, buf, sizeof buf));
}

// ---- numbers ----

// A number as written: sign, digits and kind.
struct number_token {
  const char* at;      // where the number (or its sign) starts
  const char* digits;  // the digits, after any sign and 0x
  size_t len;          // of the digits (and any fraction, exponent or suffix)
  bool negative;
  int base;            // 10, 16 or 8
  bool is_float;       // has a fraction, an exponent or an f suffix
};

// Reads a number (with an optional '-') at the current place; false when
// there is none.
static bool take_number(text_parser* s, number_token* t) {
  // A false result has two meanings that callers tell apart by s->error: unset means no number
  // stands here, set means a malformed one does. In both cases the cursor has moved past white
  // space only.
  skip_space(s);
  t->at = s->p;
  t->negative = false;
  t->is_float = false;
  t->base = 10;
  const char* q = s->p;
  if (q < s->end && *q == '-') {
    t->negative = true;
    q++;
    while (q < s->end && (*q == ' ' || *q == '\t')) q++;
  }
  // A '.' needs a digit after it to begin a number. For "-inf" this returns false with the cursor
  // still on the '-', so parse_float_value can read the sign itself.
  if (q >= s->end || !(is_digit(*q) || (*q == '.' && q + 1 < s->end && is_digit(q[1])))) {
    return false;
  }
  const char* begin = q;
  // The prefix is left out of the digits, so base is the only record of it. An 'f' in 0x1f is read
  // here as a digit and never as a float suffix.
  if (*q == '0' && q + 1 < s->end && (q[1] == 'x' || q[1] == 'X')) {
    q += 2;
    begin = q;
    while (q < s->end && vtl_hex_digit(*q) >= 0) q++;
    t->base = 16;
    if (q == begin) return parse_fail(s, t->at, "a hexadecimal number without digits");
  } else {
    while (q < s->end && is_digit(*q)) q++;
    if (q < s->end && *q == '.') {
      t->is_float = true;
      q++;
      while (q < s->end && is_digit(*q)) q++;
    }
    if (q < s->end && (*q == 'e' || *q == 'E')) {
      const char* e = q + 1;
      if (e < s->end && (*e == '+' || *e == '-')) e++;
      // The 'e' belongs to the number only when digits follow. "1e" stops before the 'e' and is
      // then refused for running into other characters.
      if (e < s->end && is_digit(*e)) {
        t->is_float = true;
        q = e;
        while (q < s->end && is_digit(*q)) q++;
      }
    }
    if (q < s->end && (*q == 'f' || *q == 'F')) {
      t->is_float = true;
      q++;
    }
    // A leading zero means octal only for a whole number of several digits: 010 is eight, while a
    // lone 0 and 010.5 stay decimal. Digits 8 and 9 are not refused here but in number_magnitude.
    if (!t->is_float && q - begin > 1 && *begin == '0') t->base = 8;
  }
  // Refuses such texts as 12abc and 1.2.3 as a whole, instead of reading 12 or 1.2 and failing on
  // the rest with a less clear message.
  if (q < s->end && (is_word_char(*q) || *q == '.')) {
    return parse_fail(s, t->at, "a number runs into other characters");
  }
  t->digits = begin;
  t->len = (size_t)(q - begin);
  s->p = q;
  return true;
}

// The number's magnitude as an integer; false when it is not one or does
// not fit 64 bits.
static bool number_magnitude(const number_token* t, uint64_t* out) {
  if (t->is_float) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < t->len; i++) {
    char c = t->digits[i];
    // Setting bit 0x20 turns a capital into a small letter, so both 'F' and 'f' give 15.
    unsigned d = is_digit(c) ? (unsigned)(c - '0') : (unsigned)((c | 0x20) - 'a' + 10);
    // Reached by an 8 or 9 in a number taken as octal.
    if (d >= (unsigned)t->base) return false;
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. In base 10 with
    // value 1844674407370955161, the digit 5 passes and gives the largest 64-bit number; for the
    // digit 6 the quotient is 1844674407370955160, so the number is refused.
    if (value > (UINT64_MAX - d) / (uint64_t)t->base) return false;
    value = value * (uint64_t)t->base + d;
  }
  *out = value;
  return true;
}

static double number_as_double(const number_token* t) {
  uint64_t magnitude;
  double value;
  // A number in hexadecimal or octal that fits 64 bits goes through the integer, so 010 in a float
  // field is 8, as it is in an integer field.
  if (t->base != 10 && number_magnitude(t, &magnitude)) {
    value = (double)magnitude;
  } else {
    // strtod reads a decimal number; an f suffix is not its to read.
    char buf[128];
    size_t n = t->len;
    if (n > 0 && (t->digits[n - 1] == 'f' || t->digits[n - 1] == 'F')) n--;
    // strtod needs a terminated string, and the digits in the text are followed by whatever comes
    // next, so they are copied. Longer numbers use R_alloc, whose memory R reclaims by itself.
    char* text = n < sizeof buf ? buf : R_alloc(n + 1, 1);
    memcpy(text, t->digits, n);
    text[n] = '\0';
    value = strtod(text, NULL);
  }
  // Negating at the end keeps the sign of zero: -0 becomes negative zero.
  return t->negative ? -value : value;
}

// A double as the nearest float: beyond the largest float by half a step
// or more it is infinite.
static float double_to_float(double d) {
  // NaN must go first, because every comparison below is false for it.
  if (isnan(d)) return (float)d;
  double limit = 3.4028235677973366e+38;  // FLT_MAX and half its last step
  // Converting a double outside the range of float is undefined in C++, so values beyond either
  // end are settled before the cast.
  if (d >= limit) return INFINITY;
  if (d <= -limit) return -INFINITY;
  // Between FLT_MAX and the limit the nearest float is FLT_MAX itself.
  if (d > FLT_MAX) return FLT_MAX;
  if (d < -FLT_MAX) return -FLT_MAX;
  return (float)d;
}

static bool word_is(upb_StringView w, const char* lower) {
  size_t n = strlen(lower);
  if (w.size != n) return false;
  for (size_t i = 0; i < n; i++) {
    // Ignores case by setting bit 0x20, which works because lower holds small letters only. Digits
    // already have the bit, and '_' turns into a byte that matches no letter.
    if ((w.data[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

static bool parse_float_value(text_parser* s, const upb_FieldDef* f, upb_MessageValue* out) {
  number_token t;
  double d;
  // Numbers are tried first; only when none stands here are the words for infinity and NaN
  // considered.
  if (take_number(s, &t)) {
    d = number_as_double(&t);
  } else {
    // Here a malformed number was found, and its message must stand; trying words would be
    // pointless.
    if (s->error != NULL) return false;
    const char* at = s->p;
    bool negative = false;
    // The sign is taken by hand because take_identifier would stop at it. It selects the infinity
    // but has no effect on nan.
    if (at < s->end && *at == '-') {
      negative = true;
      s->p++;
    }
    upb_StringView w = take_identifier(s);
    if (word_is(w, "inf") || word_is(w, "infinity")) {
      d = negative ? -INFINITY : INFINITY;
    } else if (word_is(w, "nan")) {
      d = NAN;
    } else {
      // Back to the sign or word, so the message names the token that was refused.
      s->p = at;
      return expected(s, "a number");
    }
  }
  // The two kinds use different members of the union, so the one written must match the field's
  // type.
  if (upb_FieldDef_CType(f) == kUpb_CType_Float) {
    out->float_val = double_to_float(d);
  } else {
    out->double_val = d;
  }
  return true;
}

static bool parse_integer_value(text_parser* s, const upb_FieldDef* f, upb_MessageValue* out) {
  number_token t;
  if (!take_number(s, &t)) return s->error != NULL ? false : expected(s, "an integer");
  uint64_t magnitude;
  if (!number_magnitude(&t, &magnitude)) {
    // Singles out a number such as 089, which would otherwise be reported as out of range. The
    // order of the choices below matters too, since a float also has no integer magnitude.
    bool not_octal = t.base == 8 && (memchr(t.digits, '8', t.len) || memchr(t.digits, '9', t.len));
    return parse_fail(s, t.at, t.is_float    ? "expected an integer, found '%.*s'"
                               : not_octal ? "'%.*s' starts with 0 but is not an octal number"
                                           : "the integer '%.*s' is out of range",
                      (int)(s->p - t.at), t.at);
  }
  bool fits = true;
  switch (upb_FieldDef_CType(f)) {
    // Enums share this case because parse_enum_value passes numeric enum values through here.
    case kUpb_CType_Int32:
    case kUpb_CType_Enum:
      // The magnitude carries no sign, and two's complement reaches one further below zero:
      // 2147483648 is accepted only with a minus.
      fits = t.negative ? magnitude <= 2147483648u : magnitude <= 2147483647u;
      // The negation is done unsigned because negating the lowest int32 would overflow. For
      // -2147483648, 0 minus 0x80000000 is 0x80000000, which is that lowest value. A magnitude
      // that does not fit is cut off here, but fits then makes the call fail before the value is
      // used.
      out->int32_val = t.negative ? (int32_t)(0 - (uint32_t)magnitude) : (int32_t)magnitude;
      break;
    case kUpb_CType_Int64:
      fits = t.negative ? magnitude <= (uint64_t)INT64_MAX + 1 : magnitude <= (uint64_t)INT64_MAX;
      out->int64_val = t.negative ? (int64_t)(0 - magnitude) : (int64_t)magnitude;
      break;
    case kUpb_CType_UInt32:
      // -0 is accepted for unsigned fields; any other negative number is out of range.
      fits = (!t.negative || magnitude == 0) && magnitude <= UINT32_MAX;
      out->uint32_val = (uint32_t)magnitude;
      break;
    default:
      fits = !t.negative || magnitude == 0;
      out->uint64_val = magnitude;
      break;
  }
  if (!fits) {
    return parse_fail(s, t.at, "the integer '%.*s' is out of range for %s",
                      (int)(s->p - t.at), t.at, upb_FieldDef_Name(f));
  }
  return true;
}

static bool enum_is_closed(const upb_EnumDef* e) {
  // Looks at the file that declares the enum, which may have another syntax than the file of the
  // message using it.
  return upb_FileDef_Syntax(upb_EnumDef_File(e)) == kUpb_Syntax_Proto2;
}

static bool parse_enum_value(text_parser* s, const upb_FieldDef* f, upb_MessageValue* out) {
  const upb_EnumDef* e = upb_FieldDef_EnumSubDef(f);
  skip_space(s);
  const char* at = s->p;
  upb_StringView w = take_identifier(s);
  // Anything that begins with a letter or '_' is taken as a name and never retried as a number.
  if (w.size > 0) {
    const upb_EnumValueDef* v = upb_EnumDef_FindValueByNameWithSize(e, w.data, w.size);
    if (v == NULL) {
      return parse_fail(s, at, "the enum %s has no value named '%.*s'", upb_EnumDef_FullName(e),
                        (int)w.size, w.data);
    }
    out->int32_val = upb_EnumValueDef_Number(v);
    return true;
  }
  if (!parse_integer_value(s, f, out)) return false;
  // An open enum keeps a number it has no name for; a closed one accepts only its declared
  // numbers.
  if (enum_is_closed(e) && !upb_EnumDef_CheckNumber(e, out->int32_val)) {
    return parse_fail(s, at, "the enum %s has no value numbered %" PRId32,
                      upb_EnumDef_FullName(e), out->int32_val);
  }
  return true;
}

static bool parse_bool_value(text_parser* s, upb_MessageValue* out) {
  skip_space(s);
  const char* at = s->p;
  upb_StringView w = take_identifier(s);
  // Only these exact spellings count, so TRUE is refused, unlike the words for floats, where case
  // is ignored.
  if (text_equals(w, "true") || text_equals(w, "True") || text_equals(w, "t")) {
    out->bool_val = true;
    return true;
  }
  if (text_equals(w, "false") || text_equals(w, "False") || text_equals(w, "f")) {
    out->bool_val = false;
    return true;
  }
  // take_identifier may have consumed an unknown word; the number must be tried from the same
  // place.
  s->p = at;
  number_token t;
  uint64_t v;
  // Accepts 0 and 1 in any base, such as 0x1, but not with a minus or as a float.
  if (take_number(s, &t) && !t.negative && number_magnitude(&t, &v) && v <= 1) {
    out->bool_val = v == 1;
    return true;
  }
  if (s->error != NULL) return false;
  // A number such as 2 was already consumed; going back makes the message point at it.
  s->p = at;
  return expected(s, "true or false");
}

// ---- strings ----

// The end of the quoted literal that starts at q (past its closing quote),
// or NULL after recording why there is none.
static const char* literal_end(text_parser* s, const char* q) {
  char quote = *q;
  const char* r = q + 1;
  while (r < s->end && *r != quote) {
    // Only an unescaped newline is caught here. One after a backslash is stepped over and later
    // refused by unescape as an unknown escape.
    if (*r == '\n') {
      parse_fail(s, r, "a string runs into the end of its line");
      return NULL;
    }
    // Steps over the escaped byte so that \" does not end the literal. A backslash at the very end
    // moves r beyond end, which is why the test after the loop is >= and not ==.
    if (*r == '\\') r++;
    r++;
  }
  if (r >= s->end) {
    parse_fail(s, q, "a string is not closed");
    return NULL;
  }
  return r + 1;
}

// Decodes the escapes of one literal body [q, end) into out; returns the
// bytes written, or -1 after recording a bad escape.
static long unescape(text_parser* s, const char* q, const char* end, char* out) {
  char* w = out;
  while (q < end) {
    if (*q != '\\') {
      *w++ = *q++;
      continue;
    }
    const char* at = q;
    q++;
    // literal_end steps over the byte after each backslash, so a body cannot end in a lone
    // backslash and this read stays inside it.
    char c = *q++;
    switch (c) {
      case 'a': *w++ = '\a'; break;
      case 'b': *w++ = '\b'; break;
      case 'f': *w++ = '\f'; break;
      case 'n': *w++ = '\n'; break;
      case 'r': *w++ = '\r'; break;
      case 't': *w++ = '\t'; break;
      case 'v': *w++ = '\v'; break;
      case '?': *w++ = '?'; break;
      case '\\': *w++ = '\\'; break;
      case '\'': *w++ = '\''; break;
      case '"': *w++ = '"'; break;
      case 'x':
      case 'X': {
        // Takes at most two digits: \x414 is the byte 0x41 followed by the character '4'.
        int value = 0, n = 0;
        while (n < 2 && q < end && vtl_hex_digit(*q) >= 0) value = value * 16 + vtl_hex_digit(*q++), n++;
        // parse_fail returns false, which as a long would be 0 and look like an empty result; the
        // comma makes the returned value -1. The other failures here do the same.
        if (n == 0) return parse_fail(s, at, "\\x without hexadecimal digits"), -1;
        *w++ = (char)value;
        break;
      }
      case 'u':
      case 'U': {
        int digits = c == 'u' ? 4 : 8;
        uint32_t code = 0;
        for (int i = 0; i < digits; i++) {
          if (q >= end || vtl_hex_digit(*q) < 0) {
            return parse_fail(s, at, "\\%c needs %d hexadecimal digits", c, digits), -1;
          }
          code = code * 16 + (uint32_t)vtl_hex_digit(*q++);
        }
        if (code >= 0xD800 && code <= 0xDFFF) {
          return parse_fail(s, at, "\\%c%.*s is a surrogate, not a character", c, digits,
                            q - digits),
                 -1;
        }
        if (code > 0x10FFFF) {
          return parse_fail(s, at, "\\%c%.*s is beyond the last Unicode character", c, digits,
                            q - digits),
                 -1;
        }
        // At most four bytes are written for an escape of six or ten characters, which keeps
        // within the buffer bound computed by parse_string_value.
        w += vtl_put_utf8(w, code);
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          // Takes up to three digits in all, counting the one already in c. \101 is 65 and \377 is
          // 255, while \400 would be 256 and is refused because it does not fit a byte.
          int value = c - '0', n = 1;
          while (n < 3 && q < end && *q >= '0' && *q <= '7') value = value * 8 + (*q++ - '0'), n++;
          if (value > 0xFF) {
            return parse_fail(s, at, "the octal escape \\%.*s is above \\377", n, at + 1), -1;
          }
          *w++ = (char)value;
          break;
        }
        return parse_fail(s, at, "unknown escape \\%c", c), -1;
    }
  }
  return (long)(w - out);
}

// One or more adjacent quoted literals, joined, into the arena.
static bool parse_string_value(text_parser* s, const upb_FieldDef* f, upb_MessageValue* out) {
  skip_space(s);
  const char* first = s->p;
  if (s->p >= s->end || (*s->p != '"' && *s->p != '\'')) return expected(s, "a string");
  // First the literals' extent and a bound on their bytes (no escape writes
  // more bytes than it takes), then the bytes themselves.
  size_t bound = 0;
  // Subtracting 2 leaves out the quotes: "ab" 'c' gives a bound of 3. One allocation then serves
  // all the literals together.
  while (s->p < s->end && (*s->p == '"' || *s->p == '\'')) {
    const char* end = literal_end(s, s->p);
    if (end == NULL) return false;
    bound += (size_t)(end - s->p - 2);
    s->p = end;
    skip_space(s);
  }
  const char* last = s->p;
  // Asks for at least one byte, so an empty string still gets a real pointer and NULL means the
  // allocation failed.
  char* data = (char*)upb_Arena_Malloc(s->arena, bound ? bound : 1);
  if (data == NULL) return out_of_memory(s);
  size_t size = 0;
  s->p = first;
  // Every literal up to last has already passed literal_end, so the second call finds the same end
  // and needs no check.
  while (s->p < last && (*s->p == '"' || *s->p == '\'')) {
    const char* end = literal_end(s, s->p);
    long n = unescape(s, s->p + 1, end - 1, data + size);
    if (n < 0) return false;
    size += (size_t)n;
    s->p = end;
    skip_space(s);
  }
  s->p = last;
  // The check waits until all pieces are joined, because a character may be spread over escapes or
  // literals: "\xC3" "\xA9" is valid as a whole. Bytes fields may hold anything and are not
  // checked.
  if (f != NULL && upb_FieldDef_CType(f) == kUpb_CType_String && !vtl_utf8_valid(data, size)) {
    return parse_fail(s, first, "the string for %s is not valid UTF-8", upb_FieldDef_Name(f));
  }
  out->str_val.data = data;
  out->str_val.size = size;
  return true;
}

static bool parse_scalar(text_parser* s, const upb_FieldDef* f, upb_MessageValue* out) {
  // Counts across nested messages and lists alike. On an interrupt this call leaves by a long jump
  // and does not come back.
  if (++s->values % kInterruptEvery == 0) R_CheckUserInterrupt();
  // The parsers below write only the union member for the field's type; clearing it first leaves
  // no stray bytes in the rest.
  memset(out, 0, sizeof *out);
  switch (upb_FieldDef_CType(f)) {
    case kUpb_CType_Bool: return parse_bool_value(s, out);
    case kUpb_CType_Float:
    case kUpb_CType_Double: return parse_float_value(s, f, out);
    case kUpb_CType_Enum: return parse_enum_value(s, f, out);
    case kUpb_CType_String:
    case kUpb_CType_Bytes: return parse_string_value(s, f, out);
    default: return parse_integer_value(s, f, out);
  }
}

// ---- messages ----

static bool parse_fields(text_parser* s, const upb_MessageDef* m, upb_Message* msg, int depth,
                         char close);

// The opening of a message, '{' or '<', and in *close what ends it; false
// when there is none, or the message would nest deeper than max_depth or
// than the C stack holds.
static bool open_message(text_parser* s, int depth, char* close) {
  // Checked before the bracket is taken, so the recorded place is the message that went too deep.
  // With max_depth 1 a message in the outermost one is accepted and a message inside that is not.
  if (depth > s->max_depth || !vtl_stack_ok()) return parse_fail_as(s, "max_depth");
  if (take_char(s, '{')) {
    *close = '}';
  } else if (take_char(s, '<')) {
    *close = '>';
  } else {
    return expected(s, "'{' or '<'");
  }
  return true;
}

// A message value: '{' fields '}' or '<' fields '>'.
static bool parse_message_value(text_parser* s, const upb_MessageDef* m, upb_Message* msg,
                                int depth) {
  char close;
  return open_message(s, depth, &close) && parse_fields(s, m, msg, depth, close);
}

// Serialises a message parsed from text (an Any's payload) on the arena.
static bool write_payload(text_parser* s, const upb_MessageDef* m, const upb_Message* msg,
                          upb_StringView* out) {
  // The encoder recurses as well, so it gets its own depth allowance from what the C stack still
  // offers.
  int levels = vtl_stack_levels(s->max_depth + 1);
  if (levels < 1) return parse_fail_as(s, "max_depth");
  size_t size = 0;
  // Deterministic encoding fixes the order of map entries, so equal payloads give equal bytes.
  char* buf = upb_Encode(msg, upb_MessageDef_MiniTable(m),
                         kUpb_Encode_Deterministic | vtl_depth_bits(levels), s->arena, &size);
  if (buf == NULL) return out_of_memory(s);
  out->data = buf;
  out->size = size;
  return true;
}

// [type.googleapis.com/pkg.Type] { ... } inside an Any.
static bool parse_any_expanded(text_parser* s, const upb_MessageDef* m, upb_Message* msg,
                               upb_StringView url, const char* at, int depth) {
  // An Any keeps its type URL in field 1 and the payload's bytes in field 2; both are looked up by
  // number.
  const upb_FieldDef* url_f = vtl_field_number(m, 1);
  const upb_FieldDef* value_f = vtl_field_number(m, 2);
  // Catches a second expanded form, and plain fields given earlier with content. Plain fields that
  // come later are caught by the seen flags set in parse_fields.
  if (upb_Message_Get(msg, url_f).str_val.size > 0 ||
      upb_Message_Get(msg, value_f).str_val.size > 0) {
    return parse_fail(s, at, "the Any already holds a value");
  }
  const upb_MessageDef* type = vtl_any_type(s->pool, url);
  if (type == NULL) {
    return parse_fail(s, at, "the pool has no message type for '%.*s'", (int)url.size,
                      url.data);
  }
  // The payload's text is at most the rest of the text: the limit rises by
  // what that justifies for the payload's type while it is read, and keeps
  // only what the text it took justifies.
  const char* from = s->p;
  uint64_t raised = 0;
  if (!s->fixed_limit) {
    // raised remembers the exact amount added, so that the same amount can be taken off again
    // below.
    raised = vtl_budget_raise(s->budget, s->pool, s->cache, type, (size_t)(s->end - s->p));
  }
  upb_Message* payload = upb_Message_New(type, s->arena);
  if (payload == NULL) return out_of_memory(s);
  take_char(s, ':');
  if (!parse_message_value(s, type, payload, depth + 1)) return false;
  if (!s->fixed_limit) {
    s->budget->limit -= raised;
    vtl_budget_raise(s->budget, s->pool, s->cache, type, (size_t)(s->p - from));
    // The payload may have used more than its own text justifies. Lifting the limit to what is
    // used keeps it from lying below the memory already taken.
    if (s->budget->limit < s->budget->used) s->budget->limit = s->budget->used;
  }
  upb_MessageValue value;
  if (!write_payload(s, type, payload, &value.str_val)) return false;
  upb_MessageValue url_value;
  // The URL lies in a local buffer of parse_fields, which the next bracketed name or the return
  // would invalidate, so the message gets its own copy on the arena.
  char* copy = (char*)upb_Arena_Malloc(s->arena, url.size);
  if (copy == NULL) return out_of_memory(s);
  memcpy(copy, url.data, url.size);
  url_value.str_val.data = copy;
  url_value.str_val.size = url.size;
  if (!upb_Message_Set(msg, url_f, url_value, s->arena) ||
      !upb_Message_Set(msg, value_f, value, s->arena)) {
    return out_of_memory(s);
  }
  return true;
}

// The name in [ ]: an extension's full name, or an Any's type URL; dots and
// slashes join its words, and white space may part them.
static bool take_bracketed_name(text_parser* s, char* buf, size_t size, upb_StringView* out) {
  size_t n = 0;
  for (;;) {
    upb_StringView w = take_identifier(s);
    if (w.size == 0) return expected(s, "a name");
    // Refusing at equality keeps one byte free for the separator written below. With a buffer of
    // 1024 bytes, a name can have at most 1023.
    if (n + w.size >= size) return parse_fail(s, w.data, "a name in brackets is too long");
    memcpy(buf + n, w.data, w.size);
    n += w.size;
    skip_space(s);
    // White space around the separators is dropped: [ foo . bar ] is looked up as foo.bar.
    if (s->p < s->end && (*s->p == '.' || *s->p == '/')) {
      buf[n++] = *s->p++;
      continue;
    }
    break;
  }
  if (!take_char(s, ']')) return expected(s, "']'");
  out->data = buf;
  out->size = n;
  return true;
}

// The field a name stands for: a group goes by its type's name, as the
// printer writes it, and by its field name too.
static const upb_FieldDef* find_field(const upb_MessageDef* m, upb_StringView name) {
  // The field name goes first, so a field that happens to be called like a group's type is still
  // found as itself.
  const upb_FieldDef* f = upb_MessageDef_FindFieldByNameWithSize(m, name.data, name.size);
  if (f != NULL) return f;
  int n = upb_MessageDef_FieldCount(m);
  for (int i = 0; i < n; i++) {
    f = upb_MessageDef_Field(m, i);
    // For a group whose type is Item and whose field is item, this accepts Item. The scan runs
    // only after the plain lookup has failed.
    if (vtl_is_group(f) && text_equals(name, upb_MessageDef_Name(upb_FieldDef_MessageSubDef(f)))) {
      return f;
    }
  }
  return NULL;
}

// A map entry, { key: K value: V } with either left out, put into the map
// (a later key wins). Its fields are read here rather than into an entry
// message: upb reads entry messages only through their map.
static bool parse_map_entry(text_parser* s, const upb_FieldDef* f, upb_Message* msg,
                            int depth) {
  const upb_MessageDef* entry = upb_FieldDef_MessageSubDef(f);
  const upb_FieldDef* key_f = vtl_field_number(entry, 1);
  const upb_FieldDef* value_f = vtl_field_number(entry, 2);
  char close;
  if (!open_message(s, depth + 1, &close)) return false;
  // Starting from the defaults makes a left-out key or scalar value count as its default: { value:
  // 5 } in a map with integer keys is stored under 0.
  upb_MessageValue key = upb_FieldDef_Default(key_f);
  upb_MessageValue value;
  const upb_MessageDef* value_m = upb_FieldDef_MessageSubDef(value_f);
  if (value_m != NULL) {
    // A left-out message value becomes this empty message.
    value.msg_val = upb_Message_New(value_m, s->arena);
    if (value.msg_val == NULL) return out_of_memory(s);
  } else {
    value = upb_FieldDef_Default(value_f);
  }
  bool seen_key = false, seen_value = false;
  // At the end of the text this stays false, and the empty name found next is reported as a
  // missing bracket, so the loop cannot run on.
  while (!take_char(s, close)) {
    skip_space(s);
    const char* at = s->p;
    upb_StringView name = take_identifier(s);
    bool is_key = text_equals(name, upb_FieldDef_Name(key_f));
    if (!is_key && !text_equals(name, upb_FieldDef_Name(value_f))) {
      if (name.size == 0) return expected(s, close == '}' ? "a field name or '}'" : "a field name or '>'");
      return parse_fail(s, at, "%s has no field named '%.*s'", upb_MessageDef_FullName(entry),
                        (int)name.size, name.data);
    }
    bool* seen = is_key ? &seen_key : &seen_value;
    if (*seen) return parse_fail(s, at, "the field %.*s is given more than once", (int)name.size,
                                 name.data);
    *seen = true;
    // As in ordinary fields, the ':' is optional before a message and required before a scalar.
    if (!is_key && value_m != NULL) {
      take_char(s, ':');
      if (!parse_message_value(s, value_m, (upb_Message*)value.msg_val, depth + 1)) return false;
    } else {
      if (!take_char(s, ':')) return expected(s, "':'");
      if (!parse_scalar(s, is_key ? key_f : value_f, is_key ? &key : &value)) return false;
    }
    take_char(s, ',') || take_char(s, ';');
  }
  // The entry goes in only once it is complete, because the map needs the final key and the key
  // may come after the value.
  upb_Map* map = upb_Message_Mutable(msg, f, s->arena).map;
  if (map == NULL || !upb_Map_Set(map, key, value, s->arena)) return out_of_memory(s);
  return true;
}

// One message element of field f: a new element, a map entry, or the
// singular sub-message.
static bool parse_message_element(text_parser* s, const upb_FieldDef* f, upb_Message* msg,
                                  int depth) {
  const upb_MessageDef* sub = upb_FieldDef_MessageSubDef(f);
  if (!upb_FieldDef_IsRepeated(f)) {
    // Makes the sub-message if it is absent. It is filled only once, since parse_fields refuses a
    // singular field given twice.
    upb_Message* target = upb_Message_Mutable(msg, f, s->arena).msg;
    if (target == NULL) return out_of_memory(s);
    return parse_message_value(s, sub, target, depth + 1);
  }
  // Maps count as repeated in upb, so this has to come before the general handling of repeated
  // messages.
  if (upb_FieldDef_IsMap(f)) return parse_map_entry(s, f, msg, depth);
  upb_Message* element = upb_Message_New(sub, s->arena);
  if (element == NULL) return out_of_memory(s);
  // The element is read in full before it is appended; elements keep the order of the text.
  if (!parse_message_value(s, sub, element, depth + 1)) return false;
  upb_Array* array = upb_Message_Mutable(msg, f, s->arena).array;
  upb_MessageValue value;
  value.msg_val = element;
  if (array == NULL || !upb_Array_Append(array, value, s->arena)) return out_of_memory(s);
  return true;
}

static bool add_scalar(text_parser* s, const upb_FieldDef* f, upb_Message* msg) {
  upb_MessageValue value;
  if (!parse_scalar(s, f, &value)) return false;
  if (!upb_FieldDef_IsRepeated(f)) {
    if (!upb_Message_Set(msg, f, value, s->arena)) return out_of_memory(s);
    return true;
  }
  upb_Array* array = upb_Message_Mutable(msg, f, s->arena).array;
  if (array == NULL || !upb_Array_Append(array, value, s->arena)) return out_of_memory(s);
  return true;
}

// A field's value or values after its name: scalars after a ':', messages
// after an optional one, and for repeated fields a list in [ ].
static bool parse_field_value(text_parser* s, const upb_FieldDef* f, upb_Message* msg,
                              int depth) {
  bool message = upb_FieldDef_IsSubMessage(f);
  // The ':' is tried first in either case, so one standing before a message is consumed too.
  if (!take_char(s, ':') && !message) return expected(s, "':'");
  // For a singular field the '[' is left in place, and the value's own parser then refuses it.
  if (at_char(s, '[') && upb_FieldDef_IsRepeated(f)) {
    s->p++;
    // An empty list adds nothing and does not touch the field.
    if (take_char(s, ']')) return true;
    // Each comma must be followed by another value, so [1, 2,] fails at the closing bracket.
    do {
      if (!(message ? parse_message_element(s, f, msg, depth) : add_scalar(s, f, msg))) {
        return false;
      }
    } while (take_char(s, ','));
    return take_char(s, ']') || expected(s, "',' or ']'");
  }
  return message ? parse_message_element(s, f, msg, depth) : add_scalar(s, f, msg);
}

// The fields of a message until close ('}' or '>'; '\0' for the end of the
// text), each at most once unless repeated, one per oneof.
static bool parse_fields(text_parser* s, const upb_MessageDef* m, upb_Message* msg, int depth,
                         char close) {
  // Nested calls draw from the same scratch, so this mark must be released when the call ends. For
  // that reason the loop leaves by break in every case and never returns directly.
  vtl_scratch_mark mark = vtl_scratch_save(&s->scratch);
  int field_count = upb_MessageDef_FieldCount(m);
  // One flag for each field, by its index in the message. They are needed because a field without
  // presence cannot tell whether it was given as zero or not at all.
  bool* seen = (bool*)vtl_scratch_take(&s->scratch, (size_t)field_count);
  memset(seen, 0, (size_t)field_count);
  bool ok = true;
  for (;;) {
    skip_space(s);
    if (s->p >= s->end) {
      if (close != '\0') ok = expected(s, close == '}' ? "'}'" : "'>'");
      break;
    }
    // With close '\0' this never matches, because the text's length comes from strlen and it holds
    // no NUL byte.
    if (*s->p == close) {
      s->p++;
      break;
    }
    // The start of the name, so that complaints found after reading it still point there.
    const char* at = s->p;
    const upb_FieldDef* f = NULL;
    char name_buf[1024];
    upb_StringView name;
    if (*s->p == '[') {
      s->p++;
      if (!take_bracketed_name(s, name_buf, sizeof name_buf, &name)) {
        ok = false;
        break;
      }
      // A slash marks a type URL; names of extensions have only dots.
      if (memchr(name.data, '/', name.size) != NULL) {
        if (vtl_well_known(m) != kUpb_WellKnown_Any) {
          ok = parse_fail(s, at, "a type URL in brackets outside an Any");
          break;
        }
        ok = parse_any_expanded(s, m, msg, name, at, depth);
        if (!ok) break;
        // The expanded form stands for both fields.
        seen[upb_FieldDef_Index(vtl_field_number(m, 1))] = true;
        seen[upb_FieldDef_Index(vtl_field_number(m, 2))] = true;
        take_char(s, ',') || take_char(s, ';');
        continue;
      }
      // The pool finds extensions of any message, so the found one must also be checked to extend
      // this type.
      f = upb_DefPool_FindExtensionByNameWithSize(s->pool, name.data, name.size);
      if (f == NULL || upb_FieldDef_ContainingType(f) != m) {
        ok = parse_fail(s, at, "%s has no extension [%.*s]", upb_MessageDef_FullName(m),
                        (int)name.size, name.data);
        break;
      }
    } else {
      name = take_identifier(s);
      if (name.size == 0) {
        ok = expected(s, close == '\0' ? "a field name" : "a field name or the message's end");
        break;
      }
      f = find_field(m, name);
      if (f == NULL) {
        ok = parse_fail(s, at, "%s has no field named '%.*s'", upb_MessageDef_FullName(m),
                        (int)name.size, name.data);
        break;
      }
    }
    if (!upb_FieldDef_IsRepeated(f)) {
      // Extensions are not among the message's own fields and have no flag in seen, so the message
      // is asked instead.
      bool again = upb_FieldDef_IsExtension(f) ? upb_Message_Has(msg, f)
                                               : seen[upb_FieldDef_Index(f)];
      if (again) {
        ok = parse_fail(s, at, "the field %s is given more than once", upb_FieldDef_Name(f));
        break;
      }
      // The real oneof leaves out those made up for proto3 optional fields. With a and b in one
      // oneof, a: 1 b: 2 fails at b.
      const upb_OneofDef* o = upb_FieldDef_RealContainingOneof(f);
      const upb_FieldDef* other = o ? upb_Message_WhichOneof(msg, o) : NULL;
      if (other != NULL && other != f) {
        ok = parse_fail(s, at, "the oneof %s already holds %s", upb_OneofDef_Name(o),
                        upb_FieldDef_Name(other));
        break;
      }
      if (!upb_FieldDef_IsExtension(f)) seen[upb_FieldDef_Index(f)] = true;
    }
    if (!parse_field_value(s, f, msg, depth)) {
      ok = false;
      break;
    }
    // One separator is allowed and none is required. A second one in a row is refused as a missing
    // field name.
    take_char(s, ',') || take_char(s, ';');
  }
  vtl_scratch_release(&s->scratch, mark);
  return ok;
}

// Offset of the first byte that does not start a valid UTF-8 character
// (n when there is none).
static size_t first_bad_utf8(const char* text, size_t n) {
  const unsigned char* p = (const unsigned char*)text;
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    // The lead byte gives the length; continuation bytes, 0xC0, 0xC1 and anything above 0xF4
    // cannot lead and give 0.
    size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    // The length is compared with what is left before the bytes are examined, so a character cut
    // off at the end counts as bad. The validity check then catches wrong continuation bytes. For
    // "ab" followed by 0xFF the result is 2.
    if (len == 0 || len > n - i || !vtl_utf8_valid(text + i, len)) return i;
    i += len;
  }
  return n;
}

// Carries the inputs into from_text_run and the outcome back, since vtl_budget_run hands over a
// single pointer.
struct from_text_work {
  const upb_DefPool* pool;
  vtl_ceilings* cache;
  const upb_MessageDef* m;
  const char* text;
  size_t len;
  int max_depth;
  bool fixed_limit;
  bool check_required;
  // Owned by vtl_from_text, so the failure's place and words are still there after the run.
  text_parser* parser;
  // NULL means success; it is the first thing vtl_from_text looks at.
  const char* error;
  const char* path;    // a missing required field's path
  const char* detail;
};

static SEXP from_text_run(void* data, vtl_budget* budget) {
  from_text_work* w = (from_text_work*)data;
  text_parser* s = w->parser;
  // A missing arena and a failed first allocation are treated alike.
  upb_Message* msg = budget->arena ? upb_Message_New(w->m, budget->arena) : NULL;
  if (msg == NULL) {
    w->error = "arena_limit";
    return R_NilValue;
  }
  s->start = s->p = w->text;
  s->end = w->text + w->len;
  s->pool = w->pool;
  s->cache = w->cache;
  s->budget = budget;
  s->arena = budget->arena;
  s->fixed_limit = w->fixed_limit;
  s->max_depth = w->max_depth;
  // Depth 0 and a close of '\0' mean the outermost message has no brackets and ends with the text.
  if (!parse_fields(s, w->m, msg, 0, '\0')) {
    w->error = s->error;
    return R_NilValue;
  }
  // The second step, from message to bytes, has its own context and scratch, separate from the
  // parser's.
  vtl_encode_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.pool = w->pool;
  ctx.arena = budget->arena;
  alignas(16) char scratch[512];
  vtl_scratch_start(&ctx.scratch, scratch, sizeof scratch);
  vtl_writer writer;
  vtl_writer_init(&writer, true, w->check_required);
  char* buf = NULL;
  size_t size = 0;
  const char* error = vtl_write_message(&ctx, &writer, w->m, msg, &buf, &size);
  if (error != NULL) {
    // Plain memory failure is renamed through the budget, as out_of_memory does while parsing;
    // other errors pass through unchanged.
    w->error = strcmp(error, "out_of_memory") == 0 ? vtl_memory_error(budget) : error;
    if (strcmp(error, "missing_required") == 0) {
      // ctx ends with this function, so its path is copied to memory that R manages.
      char* path = R_alloc(strlen(ctx.path) + 1, 1);
      strcpy(path, ctx.path);
      w->path = path;
    }
    return R_NilValue;
  }
  // Nothing allocates in R between here and the return, so the vector needs no protection until
  // vtl_from_text protects it.
  SEXP raw = Rf_allocVector(RAWSXP, (R_xlen_t)size);
  if (size > 0) memcpy(RAW(raw), buf, size);
  return raw;
}

SEXP vtl_from_text(SEXP pool_arg, SEXP type, SEXP text, SEXP options) {
  SEXP pool_handle = vtl_pool_handle(pool_arg);
  if (pool_handle == NULL) vtl_internal_error("not a pool pointer");
  // The pool, its ceilings and the message type are all used until the end, so the handle must not
  // be collected before then. Each way out has to balance this.
  PROTECT(pool_handle);
  const upb_DefPool* pool = vtl_pool_get(pool_handle);
  vtl_ceilings* cache = vtl_pool_ceilings(pool_handle);
  const upb_MessageDef* m = vtl_find_type(pool, type);
  if (m == NULL) {
    UNPROTECT(1);
    return vtl_text_result(R_NilValue, "unknown_type", NULL, 0, 0);
  }
  if (TYPEOF(text) != STRSXP || XLENGTH(text) < 1 || STRING_ELT(text, 0) == NA_STRING) {
    vtl_internal_error("text must be a character string");
  }
  const char* utf8 = NULL;
  const char* refused = NULL;
  int status = vtl_char_utf8(STRING_ELT(text, 0), &utf8);
  switch (status) {
    case VTL_UTF8_OK: break;
    case VTL_UTF8_BYTES: refused = "the text is marked as bytes, not text"; break;
    case VTL_UTF8_INVALID: refused = "the text is not valid UTF-8"; break;
    default: refused = "the native encoding cannot read the text"; break;
  }
  if (refused != NULL) {
    // Bytes that are not UTF-8 have a place.
    int line = 0, column = 0;
    // The other refusals concern the whole string and report line and column as 0.
    if (status == VTL_UTF8_INVALID) {
      const char* raw = CHAR(STRING_ELT(text, 0));
      place_of(raw, raw + first_bad_utf8(raw, strlen(raw)), &line, &column);
    }
    UNPROTECT(1);
    return vtl_text_result(R_NilValue, "text_format", refused, line, column);
  }
  static const char* const wanted[] = {"max_depth", "max_memory", "check_required"};
  SEXP found[3];
  vtl_options_find(options, wanted, 3, found);
  int max_depth = vtl_option_number_int(found[0], wanted[0]);
  double max_memory = vtl_option_number_real(found[1], wanted[1]);
  // A missing or negative depth becomes 0, the strictest setting, not an unlimited one.
  if (max_depth == NA_INTEGER || max_depth < 0) max_depth = 0;
  if (max_depth > 65535) max_depth = 65535;

  text_parser parser;
  memset(&parser, 0, sizeof parser);
  // Small messages take their flags from this stack buffer. It has to stay in this function,
  // because the parser uses it throughout the run.
  alignas(16) char scratch[1024];
  vtl_scratch_start(&parser.scratch, scratch, sizeof scratch);
  from_text_work work;
  memset(&work, 0, sizeof work);
  work.pool = pool;
  work.cache = cache;
  work.m = m;
  work.text = utf8;
  work.len = strlen(utf8);
  work.max_depth = max_depth;
  // Decides whether the limit may grow with Any payloads: a usable max_memory is a fixed bound,
  // otherwise the ceiling follows from the text's length and type.
  work.fixed_limit = R_FINITE(max_memory) && max_memory >= 0;
  work.check_required = vtl_option_number_int(found[2], wanted[2]) != 0;
  work.parser = &parser;
  double ceiling =
      vtl_memory_limit(vtl_ceiling(pool, cache, m, (double)work.len, 1), max_memory);
  // Protected because building the result list below allocates.
  SEXP value = PROTECT(vtl_budget_run(pool_handle, ceiling, from_text_run, &work));
  SEXP out;
  if (work.error == NULL) {
    out = vtl_text_result(value, NULL, NULL, 0, 0);
  } else if (work.path != NULL) {
    // For a missing required field the path takes the place of the message, and there is no
    // position, since the text itself was read without failure.
    out = vtl_text_result(R_NilValue, work.error, work.path, 0, 0);
  } else {
    int line = 0, column = 0;
    // at is NULL when the failure came from outside the parser, such as from the writer; line and
    // column then stay 0.
    if (parser.at != NULL) place_of(parser.start, parser.at, &line, &column);
    // Without this test an error such as max_depth, which fills in no words, would be returned
    // with an empty description.
    bool described = parser.error != NULL && strcmp(parser.error, "text_format") == 0;
    out = vtl_text_result(R_NilValue, work.error, described ? parser.detail : NULL, line, column);
  }
  UNPROTECT(2);
  return out;
}
