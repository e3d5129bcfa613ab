// Fuzz target "encode": a small generator turns the input bytes into an R
// value (lists named by the schema's own field names, vectors of every type
// with NA and extreme values, factors, POSIXct, POSIXlt, difftime,
// integer64, raw, wrong types, text marked UTF-8, latin1, bytes or native)
// for vtl_encode. Whatever encodes must decode, and come back identical
// from a further encode and decode.
//
// Input: [encode flags][type][value program...]
#include <math.h>

#include "harness.h"

// The second input byte, modulo ntypes, picks an entry, so inserting or reordering names changes
// what saved inputs mean.
static const char* const type_names[] = {
    "vtf.Root", "vtf2.Legacy", "vt.Maps", "vt.Wkt", "vte.MoreKeys", "vte.Values",
    "google.protobuf.Struct", "google.protobuf.Value", "google.protobuf.ListValue",
    "google.protobuf.Any", "google.protobuf.Timestamp", "google.protobuf.Duration",
    "google.protobuf.FieldMask", "google.protobuf.Int64Value", "google.protobuf.BytesValue",
    "google.protobuf.UInt32Value"};
static const int ntypes = sizeof type_names / sizeof type_names[0];
static SEXP types;  // preserved, as are the two below
static SEXP words;  // field names, extension names, enum names, URLs
static SEXP decode_options;

// A bound for small(), so vectors and lists have 0 to 7 elements.
static const int kMaxLength = 8;
// From this depth on value_of draws only from its first six cases, vectors and NULL, which do not
// recurse. Only chain nests deeper, and it does so in a loop.
static const int kMaxNesting = 12;

static SEXP value_of(fz_input* in, int depth);

// Takes one byte for a number from 0 to bound - 1; bound must be above 0, and beyond 256 the upper
// numbers would never come up. Once the input is used up the result is 0.
static int small(fz_input* in, int bound) { return fz_byte(in) % bound; }

static uint32_t bytes32(fz_input* in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = v << 8 | fz_byte(in);
  return v;
}

// Any bit pattern may come out, NaNs with a payload included. The first byte is the highest: 3F F0
// and then the end of the input give 1.0.
static double bytes_double(fz_input* in) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; i++) bits = bits << 8 | fz_byte(in);
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

static double a_double(fz_input* in) {
  static const double table[] = {0.0, -0.0, 1.0, -1.5, 0.5, 2147483647.0, 2147483648.0,
                                 -2147483649.0, 4294967295.0, 4294967296.0,
                                 9007199254740992.0, 9007199254740994.0,
                                 9223372036854775807.0, -9223372036854775808.0,
                                 18446744073709551615.0, 1e300, 1e-300, 3.4e38, 3.5e38,
                                 1.7e9, 253402300800.0, -62135596801.0, 315576000001.0};
  // The table has 23 entries, so picks 0 to 22 index it and 23 to 27 go to the switch. A new entry
  // needs the bound and the case labels moved up, or it hides case 23.
  int pick = small(in, 28);
  if (pick < (int)(sizeof table / sizeof table[0])) return table[pick];
  switch (pick) {
    case 23: return NA_REAL;
    case 24: return R_NaN;
    case 25: return fz_byte(in) & 1 ? R_PosInf : R_NegInf;
    case 26: return bytes_double(in);
    default: return (double)(int32_t)bytes32(in) / (1 + fz_byte(in));
  }
}

// The negative extreme is -INT32_MAX because INT32_MIN is R's NA_INTEGER, which case 3 can still
// produce from its bits. Two of the six picks give numbers from -8 to 247.
static int an_int(fz_input* in) {
  switch (small(in, 6)) {
    case 0: return NA_INTEGER;
    case 1: return INT32_MAX;
    case 2: return -INT32_MAX;
    case 3: return (int)bytes32(in);
    default: return fz_byte(in) - 8;
  }
}

// A CHARSXP: a word of the schema, or bytes under one of R's encoding marks.
static SEXP a_char(fz_input* in) {
  // Kinds 0 to 2 take a schema word, 3 gives NA, and 4 to 7 make up to 11 free bytes under one
  // mark each. The bytes are not checked against the mark, so text marked UTF-8 may be ill-formed.
  int kind = small(in, 8);
  if (kind < 3) return STRING_ELT(words, fz_byte(in) % XLENGTH(words));
  if (kind == 3) return NA_STRING;
  int n = small(in, 12);
  char text[16];
  for (int i = 0; i < n; i++) text[i] = (char)fz_byte(in);
  for (int i = 0; i < n; i++) {
    if (text[i] == 0) text[i] = 'z';  // R strings hold no NUL
  }
  static const cetype_t marks[] = {CE_UTF8, CE_LATIN1, CE_BYTES, CE_NATIVE};
  return Rf_mkCharLenCE(text, n, marks[kind - 4]);
}

// Names come from a_char, so they can repeat, be empty or be NA.
static SEXP names_for(fz_input* in, R_xlen_t n) {
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; i++) SET_STRING_ELT(names, i, a_char(in));
  UNPROTECT(1);
  return names;
}

static void set_class2(SEXP x, const char* a, const char* b) {
  SEXP cls = PROTECT(Rf_allocVector(STRSXP, b ? 2 : 1));
  SET_STRING_ELT(cls, 0, Rf_mkChar(a));
  if (b) SET_STRING_ELT(cls, 1, Rf_mkChar(b));
  Rf_setAttrib(x, R_ClassSymbol, cls);
  UNPROTECT(1);
}

// The kind numbers are value_of's cases 0 to 4, passed on as they are, so both switches must keep
// the same order. Anything above 3 gives raw.
static SEXP atomic(fz_input* in, int kind) {
  R_xlen_t n = small(in, kMaxLength);
  SEXP x;
  switch (kind) {
    case 0:
      x = PROTECT(Rf_allocVector(LGLSXP, n));
      for (R_xlen_t i = 0; i < n; i++) {
        int b = small(in, 3);
        LOGICAL(x)[i] = b == 2 ? NA_LOGICAL : b;
      }
      break;
    case 1:
      x = PROTECT(Rf_allocVector(INTSXP, n));
      for (R_xlen_t i = 0; i < n; i++) INTEGER(x)[i] = an_int(in);
      break;
    case 2:
      x = PROTECT(Rf_allocVector(REALSXP, n));
      for (R_xlen_t i = 0; i < n; i++) REAL(x)[i] = a_double(in);
      break;
    case 3:
      x = PROTECT(Rf_allocVector(STRSXP, n));
      for (R_xlen_t i = 0; i < n; i++) SET_STRING_ELT(x, i, a_char(in));
      break;
    default:
      x = PROTECT(Rf_allocVector(RAWSXP, n));
      for (R_xlen_t i = 0; i < n; i++) RAW(x)[i] = fz_byte(in);
  }
  UNPROTECT(1);
  return x;
}

// Elements are read before names. If the input ends right after a count of 3, the elements are
// three NULLs and all names are the first entry of words, since every further byte reads as 0.
static SEXP list_of(fz_input* in, int depth, bool named) {
  R_xlen_t n = small(in, kMaxLength);
  SEXP x = PROTECT(Rf_allocVector(VECSXP, n));
  for (R_xlen_t i = 0; i < n; i++) SET_VECTOR_ELT(x, i, value_of(in, depth + 1));
  if (named) Rf_setAttrib(x, R_NamesSymbol, names_for(in, n));
  UNPROTECT(1);
  return x;
}

// A chain of single-field lists, deeper than the encoder's depth limit.
static SEXP chain(fz_input* in, int depth) {
  int high = fz_byte(in), low = fz_byte(in);
  // Eight bits of high and three of low give 0 to 2047, cut to 0 to 1099 by the modulo. For
  // example, high 128 and low 0 make 1024 levels.
  int levels = (high << 3 | low >> 5) % 1100;
  SEXP name = PROTECT(Rf_ScalarString(a_char(in)));
  SEXP x = PROTECT(value_of(in, depth + 1));
  // Wraps from the inside out in a loop, so a deep chain costs no C stack here. x loses its
  // protection only once outer holds it, and nothing allocates before outer is protected; name
  // stays protected underneath.
  for (int i = 0; i < levels; i++) {
    SEXP outer = Rf_allocVector(VECSXP, 1);
    SET_VECTOR_ELT(outer, 0, x);
    UNPROTECT(1);
    x = PROTECT(outer);
    Rf_setAttrib(x, R_NamesSymbol, name);
  }
  UNPROTECT(2);
  return x;
}

// The result is unprotected, so a caller stores or protects it before allocating again. Used-up
// input gives NULL at once, which ends the recursion early.
static SEXP value_of(fz_input* in, int depth) {
  if (in->size == 0) return R_NilValue;
  int op = small(in, depth >= kMaxNesting ? 6 : 24);
  SEXP x;
  switch (op) {
    case 0: case 1: case 2: case 3: case 4:  // vectors, sometimes named (maps)
      x = PROTECT(atomic(in, op));
      if (fz_byte(in) & 1) Rf_setAttrib(x, R_NamesSymbol, names_for(in, XLENGTH(x)));
      UNPROTECT(1);
      return x;
    case 5: return R_NilValue;
    case 6: case 7: case 8: case 9: return list_of(in, depth, true);
    case 10: return list_of(in, depth, false);
    case 11: {  // factor
      // The codes may be NA, zero, negative or beyond the levels, and levels may repeat or be NA.
      // Kind 1 is needed because R refuses the class "factor" on anything but integers.
      x = PROTECT(atomic(in, 1));
      int nlevels = small(in, 5);
      SEXP levels = PROTECT(Rf_allocVector(STRSXP, nlevels));
      for (int i = 0; i < nlevels; i++) SET_STRING_ELT(levels, i, a_char(in));
      Rf_setAttrib(x, R_LevelsSymbol, levels);
      set_class2(x, "factor", NULL);
      UNPROTECT(2);
      return x;
    }
    case 12: case 13: {  // POSIXct, difftime
      x = PROTECT(atomic(in, 2));
      if (op == 12) {
        set_class2(x, "POSIXct", "POSIXt");
        if (fz_byte(in) & 1) Rf_setAttrib(x, Rf_install("tzone"), Rf_mkString("UTC"));
      } else {
        static const char* const units[] = {"secs", "mins", "hours", "days", "weeks", "fortnights"};
        Rf_setAttrib(x, Rf_install("units"), Rf_mkString(units[small(in, 6)]));
        set_class2(x, "difftime", NULL);
      }
      UNPROTECT(1);
      return x;
    }
    case 14: {  // integer64: any bits in a double
      R_xlen_t n = small(in, kMaxLength);
      x = PROTECT(Rf_allocVector(REALSXP, n));
      // An integer64 keeps its integer in the bits of a double, so these eight bytes are the
      // number itself, highest first: seven zeros and a 5 make 5.
      for (R_xlen_t i = 0; i < n; i++) REAL(x)[i] = bytes_double(in);
      set_class2(x, "integer64", NULL);
      UNPROTECT(1);
      return x;
    }
    case 15: {  // POSIXlt, as R makes it
      x = PROTECT(atomic(in, 2));
      set_class2(x, "POSIXct", "POSIXt");
      SEXP args = PROTECT(Rf_list2(x, Rf_mkString("UTC")));
      SET_TAG(CDR(args), Rf_install("tz"));
      x = fz_call_r("as.POSIXlt", args);
      UNPROTECT(2);
      return x;
    }
    case 16: {  // wrong types
      switch (small(in, 4)) {
        case 0: {
          x = Rf_allocVector(CPLXSXP, small(in, 3));
          for (R_xlen_t i = 0; i < XLENGTH(x); i++) COMPLEX(x)[i] = Rcomplex{1.0, -1.0};
          return x;
        }
        case 1: return R_GlobalEnv;
        case 2: return Rf_install("x");
        default: return R_BaseNamespace;
      }
    }
    case 17: return chain(in, depth);
    case 18: {  // Any-like
      x = PROTECT(Rf_allocVector(VECSXP, 2));
      SET_VECTOR_ELT(x, 0, Rf_ScalarString(a_char(in)));
      SET_VECTOR_ELT(x, 1, atomic(in, 4));
      const char* names[] = {"type_url", "value"};
      SEXP n = PROTECT(Rf_allocVector(STRSXP, 2));
      for (int i = 0; i < 2; i++) SET_STRING_ELT(n, i, Rf_mkChar(names[i]));
      Rf_setAttrib(x, R_NamesSymbol, n);
      UNPROTECT(2);
      return x;
    }
    case 19: {  // unknown fields kept from an earlier decode
      x = PROTECT(list_of(in, depth, true));
      Rf_setAttrib(x, Rf_install("proto_unknown"), atomic(in, 4));
      UNPROTECT(1);
      return x;
    }
    default:  // one field of the schema, the commonest shape of all
      // Cases 20 to 23 land here. The name is drawn from words alone, whereas list_of may also
      // give made-up or NA names.
      x = PROTECT(Rf_allocVector(VECSXP, 1));
      SET_VECTOR_ELT(x, 0, value_of(in, depth + 1));
      Rf_setAttrib(x, R_NamesSymbol, Rf_ScalarString(STRING_ELT(words, fz_byte(in) % XLENGTH(words))));
      UNPROTECT(1);
      return x;
  }
}

// Failures a made-up value may cause without being a finding. The closing NULL ends the list for
// fz_is_one_of.
static const char* const encode_errors[] = {"type_mismatch", "unknown_field", "max_depth",
                                            "missing_required", NULL};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz_start();
  types = fz_strings(type_names, ntypes);
  // Every name the schema knows, so that generated lists hit real fields.
  words = fz_eval(
      "local({"
      "  pool <- .fz_pool; out <- character();"
      "  for (t in pb_types(pool)$name) {"
      "    f <- pb_fields(pool, t);"
      "    out <- c(out, ifelse(f$extension, sprintf('[%s]', f$name), f$name));"
      "    for (e in unique(f$type_name[f$type == 'enum'])) out <- c(out, pb_enum_values(pool, e)$name)"
      "  };"
      "  unique(c(out, 'type_url', 'value', 'seconds', 'nanos', 'fields', 'values', 'paths',"
      "           'type.googleapis.com/vtf.Root', 'type.googleapis.com/google.protobuf.Struct',"
      "           'x/vtf2.Legacy', 'null_value', 'number_value', '1', '-1', 'true'))"
      "})");
  R_PreserveObject(words);
  // The first option byte, 1 | 4 | 32, picks "character" for int64, "integer" for enums and keeps
  // unknown fields; the 7 picks depth 65535. The three outputs are required by the call but not
  // used here.
  int base64, max_depth, enums;
  // int64 as text and enums as numbers, so that nothing is lost in R; the
  // decoder's greatest depth, since the encoder allows 1001 levels.
  decode_options = fz_decode_options(1 | 1 << 2 | 1 << 5, 7, true, &base64, &max_depth, &enums);
  R_PreserveObject(decode_options);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fz_input in = {data, size};
  // Bit 0 sets deterministic, bit 1 check_required, bit 2 unknown and bit 3 ignore_unknown, so 5
  // means deterministic with unknown fields. The upper four bits have no effect.
  uint8_t flags = fz_byte(&in);
  SEXP type = VECTOR_ELT(types, fz_byte(&in) % ntypes);
  // Kept until fz_finish, which both returns below call; otherwise protections would pile up from
  // one input to the next.
  SEXP value = fz_keep(value_of(&in, 0));
  bool deterministic = flags & 1;
  SEXP options = fz_encode_options(deterministic, flags & 2, flags & 4, flags & 8);
  SEXP result = fz_keep(fz_routine("vtl_encode", vtl_encode, fz_pool_handle, type, value,
                                   options));
  const char* error = fz_error(result);
  if (error != NULL) {
    if (!fz_is_one_of(error, encode_errors)) {
      fz_finding("encode gave the error %s\nvalue:\n%s", error, fz_show(value));
    }
    fz_finish();
    return 0;
  }
  SEXP bytes = fz_get(result, "value");
  SEXP decoded = fz_keep(fz_routine("vtl_decode", vtl_decode, fz_pool_handle, type, bytes,
                                    decode_options));
  error = fz_error(decoded);
  if (error != NULL) {
    fz_finding("encoded bytes do not decode: %s\nvalue:\n%s", error, fz_show(value));
  }
  // An int32 of -2^31 is NA in R, counted as lost precision: the value is
  // then not the message any more.
  if (Rf_asReal(fz_get(decoded, "precision_loss")) == 0) {
    // Starts from the decoded value, because the generated one need not have the form a decode
    // gives back. The NULL excuses no error by name, though fz_round_trip still lets out-of-range
    // times pass.
    fz_round_trip(fz_pool_handle, type, fz_get(decoded, "value"), decode_options,
                  deterministic, NULL);
  }
  fz_finish();
  return 0;
}
