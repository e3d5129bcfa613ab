// Shared part of the fuzz targets; see harness.h.
#include "harness.h"

#include <math.h>
#include <stdarg.h>

#include <atomic>
#include <string>

#include <R_ext/Parse.h>
#include <R_ext/Rdynload.h>
#include <Rembedded.h>
#define CSTACK_DEFNS
#include <Rinterface.h>

// Set by the build (tests/fuzz/Makefile): the source tree, the build folder
// holding fixtures.desc, and R's home for a binary started by hand.
#if !defined(FZ_ROOT) || !defined(FZ_BUILD) || !defined(FZ_R_HOME)
#error "build the fuzz targets with tools/fuzz.sh"
#endif

// The pool as an R object and, below, the pointer that the routines take. Both are NULL until
// fz_start has run and are then preserved for the whole process, so targets use them without
// protecting them.
SEXP fz_pool = NULL;
SEXP fz_pool_handle = NULL;
// The package namespace in which R code is evaluated. While it is NULL, fz_eval uses the global
// environment and fz_start knows that it has not run yet.
static SEXP fz_ns = NULL;
// Also holds the encode options, in 16 slots after those for decoding. In all four caches an R
// NULL marks a slot not filled yet.
static SEXP option_cache = NULL;  // decode options by the bytes that chose them
static SEXP frame_cache = NULL;   // batch decode options, likewise
static SEXP json_cache = NULL;    // JSON options by their flags
static SEXP text_cache = NULL;    // text format options by their flags
// How many protections fz_keep has made since the last fz_finish.
static int kept = 0;

// Used-up input reads as endless zeros instead of failing, so a generator can finish any value it
// has begun.
uint8_t fz_byte(fz_input* in) {
  if (in->size == 0) return 0;
  in->size--;
  return *in->data++;
}

// Protects x until fz_finish. The protect stack is last in, first out: after PROTECT(a) and
// fz_keep(b), an UNPROTECT(1) would release b and leave a, so the two must not be interleaved.
SEXP fz_keep(SEXP x) {
  PROTECT(x);
  kept++;
  return x;
}

// Releases the top entries of the protect stack, as many as fz_keep added. A target calls it on
// every way out once it has kept something, with its own PROTECTs already undone.
void fz_finish(void) {
  UNPROTECT(kept);
  kept = 0;
}

// Never returns: abort() makes libFuzzer stop and save the input. Callers rely on that and go on
// without a check, and fz_get has no return value after it.
void fz_finding(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "\n==FINDING== ");
  vfprintf(stderr, format, args);
  fprintf(stderr, "\n");
  va_end(args);
  abort();
}

// ---- R evaluation -----------------------------------------------------------

static std::string last_r_error(void) {
  // Reads R's stored message with R_tryEval, so a second error here ends in "?" and not in a jump
  // out of the report.
  SEXP call = PROTECT(Rf_lang1(Rf_install("geterrmessage")));
  int failed = 0;
  SEXP msg = R_tryEval(call, R_BaseEnv, &failed);
  std::string text = (!failed && TYPEOF(msg) == STRSXP && XLENGTH(msg) > 0)
                         ? CHAR(STRING_ELT(msg, 0)) : "?";
  UNPROTECT(1);
  return text;
}

// R_tryEval stops an R error here, so it does not jump across the C++ frames of the target. The
// value comes back unprotected.
static SEXP eval_in(SEXP expr, SEXP env, const char* what) {
  int failed = 0;
  SEXP value = R_tryEval(expr, env, &failed);
  if (failed) fz_finding("R error in %s: %s", what, last_r_error().c_str());
  return value;
}

// Evaluates each expression in turn and returns the last value, unprotected, or NULL for empty
// code. Once fz_ns is set, code sees the package's internals and its assignments land there, which
// is how fz_call_r finds fz_deparse.
SEXP fz_eval(const char* code) {
  ParseStatus status;
  SEXP text = PROTECT(Rf_mkString(code));
  SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
  if (status != PARSE_OK) fz_finding("cannot parse: %s", code);
  SEXP value = R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(exprs); i++) {
    value = eval_in(VECTOR_ELT(exprs, i), fz_ns ? fz_ns : R_GlobalEnv, code);
  }
  UNPROTECT(2);
  return value;
}

SEXP fz_apply(SEXP fn, SEXP arg) {
  SEXP call = PROTECT(Rf_lang2(fn, arg));
  SEXP value = eval_in(call, fz_ns, "an R function");
  UNPROTECT(1);
  return value;
}

SEXP fz_eval_call(SEXP call) { return eval_in(call, fz_ns, "an R function"); }

// Looks the function up by name from the package namespace, so internal functions can be called
// too. args is a pairlist, with tags for named arguments, that the caller keeps protected.
SEXP fz_call_r(const char* name, SEXP args) {
  SEXP call = PROTECT(Rf_lcons(Rf_install(name), args));
  SEXP value = eval_in(call, fz_ns, name);
  UNPROTECT(1);
  return value;
}

// ---- arenas ------------------------------------------------------------------

// The build links with --wrap for these two, so every arena that vantel's
// own code creates or frees passes here (upb's internal ones, such as a
// pool's, do not). A routine must free each arena it made before it
// returns; one left to a finaliser is memory held until R happens to
// collect, which LeakSanitizer cannot see. Worker threads of a stream read
// renew their arenas too: the count is atomic.
extern "C" upb_Arena* __real_upb_Arena_Init(void* mem, size_t n, upb_alloc* alloc);
extern "C" void __real_upb_Arena_Free(upb_Arena* arena);
// Compared before and after each routine, so arenas that live across calls, such as those of
// objects R still holds, cancel out.
static std::atomic<long> live_arenas(0);

extern "C" upb_Arena* __wrap_upb_Arena_Init(void* mem, size_t n, upb_alloc* alloc) {
  upb_Arena* arena = __real_upb_Arena_Init(mem, n, alloc);
  // A failed creation leaves nothing to free, so it is not counted; counting it would look like a
  // leak.
  if (arena != NULL) live_arenas++;
  return arena;
}

extern "C" void __wrap_upb_Arena_Free(upb_Arena* arena) {
  live_arenas--;
  __real_upb_Arena_Free(arena);
}

// ---- calling routines ---------------------------------------------------------

struct routine_call {
  // Selects which one of the function pointers is set and how many entries of args are read.
  int nargs;
  SEXP (*fn0)(void);
  SEXP (*fn1)(SEXP);
  SEXP (*fn2)(SEXP, SEXP);
  SEXP (*fn3)(SEXP, SEXP, SEXP);
  SEXP (*fn4)(SEXP, SEXP, SEXP, SEXP);
  SEXP args[4];
  SEXP result;
};

// R_ToplevelExec takes only a function of one void pointer, so the arguments and the result travel
// in the struct.
static void run_routine(void* data) {
  routine_call* c = (routine_call*)data;
  switch (c->nargs) {
    case 0: c->result = c->fn0(); break;
    case 1: c->result = c->fn1(c->args[0]); break;
    case 2: c->result = c->fn2(c->args[0], c->args[1]); break;
    case 3: c->result = c->fn3(c->args[0], c->args[1], c->args[2]); break;
    default: c->result = c->fn4(c->args[0], c->args[1], c->args[2], c->args[3]);
  }
}

// Routines return data failures as records; an R error out of one (a
// contract fault, R_CheckStack, an unclassed error) is a finding.
static SEXP call_routine(const char* what, routine_call* c) {
  c->result = R_NilValue;
  long arenas = live_arenas;
  // R_alloc's memory lasts until the .Call that made it returns: without a
  // .Call here, it is given back as .Call would.
  const void* vmax = vmaxget();
  // Gives FALSE when an R error jumped out of the routine. In that case its arenas may not have
  // been freed, so the error is reported before the arena count is looked at.
  if (!R_ToplevelExec(run_routine, c)) {
    fz_finding("%s raised an R error: %s", what, last_r_error().c_str());
  }
  vmaxset(vmax);
  // Catches both directions: a count that went from 2 to 3 is one arena left behind, and a fall
  // means that the routine freed one made before the call.
  if (live_arenas != arenas) {
    fz_finding("%s returned with %ld arenas of its own not freed", what, live_arenas - arenas);
  }
  return c->result;
}

// vtl_decode and vtl_encode give the value alone when there is nothing to
// say: it is put into a full record here, so that every target reads one
// shape. A record they give must have something to say.
static SEXP full_record(const char* what, SEXP result) {
  // The name decides the shape, so callers must pass exactly "vtl_decode" or "vtl_encode" for
  // their result to be completed; results of other routines pass through unchanged.
  bool decode = strcmp(what, "vtl_decode") == 0;
  if (!decode && strcmp(what, "vtl_encode") != 0) return result;
  if (Rf_inherits(result, "vantel_record")) {
    bool said = fz_error(result) != NULL ||
                (decode && (Rf_asReal(fz_get(result, "precision_loss")) != 0 ||
                            Rf_asReal(fz_get(result, "unknown_enum")) != 0));
    if (!said) fz_finding("%s gave a record with nothing to say", what);
    return result;
  }
  // A bare result of vtl_encode can only be bytes. One of vtl_decode may have any R type, so it
  // has no such check.
  if (!decode && TYPEOF(result) != RAWSXP) fz_finding("vtl_encode gave neither bytes nor a record");
  PROTECT(result);
  // Rf_mkNamed finds the end of the names by the empty string, so it must stay last.
  const char* decode_names[] = {"value", "error", "field", "precision_loss", "unknown_enum",
                                "loss_kinds", ""};
  const char* encode_names[] = {"value", "error", "path", "detail", ""};
  // Elements not set below stay NULL, and a NULL error is what fz_error reads as success.
  SEXP record = PROTECT(Rf_mkNamed(VECSXP, decode ? decode_names : encode_names));
  SET_VECTOR_ELT(record, 0, result);
  if (decode) {
    // Positions 3 and 4 are precision_loss and unknown_enum in decode_names; the order there and
    // these numbers must change together.
    SET_VECTOR_ELT(record, 3, Rf_ScalarReal(0));
    SET_VECTOR_ELT(record, 4, Rf_ScalarReal(0));
  }
  UNPROTECT(2);
  return record;
}

// The arguments must be protected by the caller. The result is not protected, so callers wrap the
// call in fz_keep or PROTECT before anything else allocates.
SEXP fz_routine(const char* what, SEXP (*fn)(SEXP, SEXP, SEXP, SEXP), SEXP a,
                SEXP b, SEXP c, SEXP d) {
  routine_call call = {4, NULL, NULL, NULL, NULL, fn, {a, b, c, d}, NULL};
  return full_record(what, call_routine(what, &call));
}

// Runs a routine on the fixture pool and keeps the record until fz_finish. A record with an error
// must have a NULL value, so that no half-built result gets out.
SEXP fz_conversion(const char* what, SEXP (*fn)(SEXP, SEXP, SEXP, SEXP), SEXP type, SEXP x,
                   SEXP options) {
  SEXP result = fz_keep(fz_routine(what, fn, fz_pool_handle, type, x, options));
  const char* error = fz_error(result);
  if (error != NULL && fz_get(result, "value") != R_NilValue) {
    fz_finding("%s failed (%s) but returned a value", what, error);
  }
  return result;
}

SEXP fz_routine3(const char* what, SEXP (*fn)(SEXP, SEXP, SEXP), SEXP a, SEXP b,
                 SEXP c) {
  routine_call call = {3, NULL, NULL, NULL, fn, NULL, {a, b, c, NULL}, NULL};
  return call_routine(what, &call);
}

SEXP fz_routine2(const char* what, SEXP (*fn)(SEXP, SEXP), SEXP a, SEXP b) {
  routine_call call = {2, NULL, NULL, fn, NULL, NULL, {a, b, NULL, NULL}, NULL};
  return call_routine(what, &call);
}

SEXP fz_routine1(const char* what, SEXP (*fn)(SEXP), SEXP a) {
  routine_call call = {1, NULL, fn, NULL, NULL, NULL, {a, NULL, NULL, NULL}, NULL};
  return call_routine(what, &call);
}

SEXP fz_routine0(const char* what, SEXP (*fn)(void)) {
  routine_call call = {0, fn, NULL, NULL, NULL, NULL, {NULL, NULL, NULL, NULL}, NULL};
  return call_routine(what, &call);
}

// An absent element is a finding, so a NULL result means that the element is there and is NULL.
// What is returned lives only as long as the record is protected.
SEXP fz_get(SEXP record, const char* name) {
  SEXP names = Rf_getAttrib(record, R_NamesSymbol);
  if (TYPEOF(record) != VECSXP || TYPEOF(names) != STRSXP) {
    fz_finding("a routine returned no record");
  }
  for (R_xlen_t i = 0; i < XLENGTH(names); i++) {
    if (strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(record, i);
  }
  fz_finding("a record lacks its element '%s'", name);
}

// NULL stands for success. Otherwise the text belongs to the record, so it must not be used after
// the record is released.
const char* fz_error(SEXP record) {
  SEXP error = fz_get(record, "error");
  if (error == R_NilValue) return NULL;
  if (TYPEOF(error) != STRSXP || XLENGTH(error) != 1) fz_finding("a malformed error name");
  return CHAR(STRING_ELT(error, 0));
}

// A NULL list is allowed and matches nothing.
bool fz_is_one_of(const char* error, const char* const* list) {
  for (; list != NULL && *list != NULL; list++) {
    if (strcmp(error, *list) == 0) return true;
  }
  return false;
}

// Compares only the start of the detail; 30 and 29 are the lengths of the two phrases and must
// follow any change of wording. Only records with a detail element may be passed, as fz_get stops
// on others.
bool fz_time_out_of_range(SEXP record) {
  SEXP detail = fz_get(record, "detail");
  if (TYPEOF(detail) != STRSXP || XLENGTH(detail) != 1) return false;
  const char* text = CHAR(STRING_ELT(detail, 0));
  return strncmp(text, "is outside a Timestamp's range", 30) == 0 ||
         strncmp(text, "is outside a Duration's range", 29) == 0;
}

void fz_type_fields_lists(const fz_type_fields* cases, int n, SEXP* types, SEXP* fields) {
  *types = Rf_allocVector(VECSXP, n);
  // Preserved before it is filled, because each Rf_mkString below allocates and could otherwise
  // have the list collected.
  R_PreserveObject(*types);
  *fields = Rf_allocVector(VECSXP, n);
  R_PreserveObject(*fields);
  for (int i = 0; i < n; i++) {
    SET_VECTOR_ELT(*types, i, Rf_mkString(cases[i].type));
    // A case without columns keeps the NULL that the list was made with.
    if (cases[i].fields == NULL) continue;
    // "label,lead" becomes strsplit('label,lead', ',')[[1]], which gives c("label", "lead"). A
    // name with a single quote in it would break the R code.
    std::string code = std::string("strsplit('") + cases[i].fields + "', ',')[[1]]";
    SET_VECTOR_ELT(*fields, i, fz_eval(code.c_str()));
  }
}

// Each entry is a character vector of length one, the form in which targets pass a type to the
// routines. The list is never released.
SEXP fz_strings(const char* const* names, int n) {
  SEXP list = Rf_allocVector(VECSXP, n);
  R_PreserveObject(list);
  for (int i = 0; i < n; i++) SET_VECTOR_ELT(list, i, Rf_mkString(names[i]));
  return list;
}

// ---- options lists -------------------------------------------------------------

static const char* const int64_words[] = {"double", "character", "integer64"};
static const char* const enum_words[] = {"factor", "integer", "character"};
// Indexed by three bits of an option byte, so it must keep eight entries.
static const int depths[8] = {100, 1, 2, 3, 10, 64, 1000, 65535};
// The caps that matter are those near what a small message needs (the
// arena's first block and a map's table: a few hundred bytes).
static const double memories[8] = {INFINITY, INFINITY, INFINITY, 0, 300, 360, 420, 2048};

static SEXP named_arg(SEXP value, const char* name, SEXP rest) {
  SEXP symbol = Rf_install(name);  // symbols are never collected
  PROTECT(value);
  SEXP cell = Rf_cons(value, rest);
  UNPROTECT(1);
  SET_TAG(cell, symbol);
  return cell;
}

// The options decode_options() and frame_options() share, as named
// arguments in front of rest (which is protected here while they are made).
static SEXP value_option_args(int int64, int enum_code, int defaults, int bytes, int depth,
                              int memory, int int32, int times, SEXP rest) {
  // A single protect slot follows the growing list, which is built from its last argument to its
  // first: times goes in first and int64 ends up in front. The result is unprotected when
  // returned.
  PROTECT_INDEX index;
  SEXP args = rest;
  PROTECT_WITH_INDEX(args, &index);
  REPROTECT(args = named_arg(Rf_mkString(times ? "nanotime" : "POSIXct"), "times", args), index);
  REPROTECT(args = named_arg(Rf_mkString(int32 ? "double" : "integer"), "int32", args), index);
  REPROTECT(args = named_arg(Rf_ScalarReal(memories[memory]), "max_memory", args), index);
  REPROTECT(args = named_arg(Rf_ScalarReal(depths[depth]), "max_depth", args), index);
  REPROTECT(args = named_arg(Rf_mkString(bytes ? "base64" : "raw"), "bytes", args), index);
  REPROTECT(args = named_arg(Rf_ScalarLogical(defaults), "defaults", args), index);
  REPROTECT(args = named_arg(Rf_mkString(enum_words[enum_code]), "enums", args), index);
  REPROTECT(args = named_arg(Rf_mkString(int64_words[int64]), "int64", args), index);
  UNPROTECT(1);
  return args;
}

// The result belongs to option_cache: callers need not protect it and must not change it in place.
// fz_set_option makes a changed copy.
SEXP fz_decode_options(uint8_t a, uint8_t b, bool unlimited_memory, int* base64,
                       int* max_depth, int* enums) {
  // Two bits give 0 to 3 and the modulo folds 3 back to 0, so the first word of each table comes
  // up for two of the four patterns.
  int int64 = (a & 3) % 3, enum_code = ((a >> 2) & 3) % 3;
  int defaults = (a >> 4) & 1, unknown = (a >> 5) & 1, bytes = (a >> 6) & 1;
  int depth = b & 7, memory = unlimited_memory ? 0 : (b >> 3) & 7;
  *base64 = bytes;
  *max_depth = depths[depth];
  *enums = enum_code;
  int int32 = (a >> 7) & 1, times = (b >> 6) & 1;
  // A number with mixed bases, one digit per option, so no two combinations share a slot. For a =
  // 37, b = 7 and unlimited memory the options before depth make 68, and 68 * 64 + 7 * 8 + 0 =
  // 4408. The largest key is 18431, below the slots of the encode options.
  int key = ((((((times * 3 + int64) * 3 + enum_code) * 2 + defaults) * 2 + unknown) * 2 + bytes) *
                 2 + int32) * 64 + depth * 8 + memory;
  SEXP cached = VECTOR_ELT(option_cache, key);
  if (cached != R_NilValue) return cached;

  SEXP args = PROTECT(value_option_args(int64, enum_code, defaults, bytes, depth, memory, int32,
                                        times, named_arg(Rf_ScalarLogical(unknown), "unknown",
                                                         R_NilValue)));
  SEXP options = fz_call_r("decode_options", args);
  // Storing the list in the cache is what protects it from here on. Nothing may allocate between
  // the call that made it and this line.
  SET_VECTOR_ELT(option_cache, key, options);
  UNPROTECT(1);
  return options;
}

SEXP fz_encode_options(bool deterministic, bool check_required, bool unknown,
                       bool ignore_unknown) {
  // Starts at 73728, beyond any decode key, and adds the four flags as bits, up to 73743, the last
  // slot of the cache.
  int key = 8 * 64 * 144 + (deterministic | check_required << 1 | unknown << 2 |
                           ignore_unknown << 3);
  SEXP cached = VECTOR_ELT(option_cache, key);
  if (cached != R_NilValue) return cached;
  // These arguments have no names, so their order must be that of the parameters of encode_options
  // in R.
  SEXP args = PROTECT(Rf_list4(Rf_ScalarLogical(deterministic),
                               Rf_ScalarLogical(check_required),
                               Rf_ScalarLogical(unknown), Rf_ScalarLogical(ignore_unknown)));
  SEXP options = fz_call_r("encode_options", args);
  SET_VECTOR_ELT(option_cache, key, options);
  UNPROTECT(1);
  return options;
}

// Reads the bytes as fz_decode_options does, except that bit 5 of a has no effect: there is no
// option for unknown fields here.
SEXP fz_frame_options(uint8_t a, uint8_t b, int* base64, int* max_depth, int* enums) {
  int int64 = (a & 3) % 3, enum_code = ((a >> 2) & 3) % 3;
  int defaults = (a >> 4) & 1, bytes = (a >> 6) & 1, int32 = (a >> 7) & 1;
  int depth = b & 7, memory = (b >> 3) & 7, times = (b >> 6) & 1;
  *base64 = bytes;
  *max_depth = depths[depth];
  *enums = enum_code;
  // Leaves out the digit for unknown fields, so the largest key is 143 * 64 + 63 = 9215, the last
  // slot of frame_cache.
  int key = (((((times * 3 + int64) * 3 + enum_code) * 2 + defaults) * 2 + bytes) * 2 + int32) *
                64 + depth * 8 + memory;
  SEXP cached = VECTOR_ELT(frame_cache, key);
  if (cached != R_NilValue) return cached;

  SEXP args = PROTECT(value_option_args(int64, enum_code, defaults, bytes, depth, memory, int32,
                                        times, R_NilValue));
  SEXP options = fz_call_r("frame_options", args);
  SET_VECTOR_ELT(frame_cache, key, options);
  UNPROTECT(1);
  return options;
}

// Used for the text format as well. The keys give the depth two bits, so a fifth entry would need
// wider keys and larger caches.
static const int json_depths[4] = {100, 1, 3, 65535};

SEXP fz_to_json_options(bool defaults, bool proto_names, bool enum_numbers, int max_depth) {
  // The search stops at index 3 even without a match, so a depth not in the table, such as 50,
  // becomes 65535. The keys made here run from 0 to 31.
  int depth = 0;
  while (depth < 3 && json_depths[depth] != max_depth) depth++;
  int key = (defaults | proto_names << 1 | enum_numbers << 2) * 4 + depth;
  SEXP cached = VECTOR_ELT(json_cache, key);
  if (cached != R_NilValue) return cached;
  SEXP args = PROTECT(Rf_list4(Rf_ScalarLogical(defaults), Rf_ScalarLogical(proto_names),
                               Rf_mkString(enum_numbers ? "integer" : "name"),
                               Rf_ScalarReal(json_depths[depth])));
  SEXP options = fz_call_r("to_json_options", args);
  SET_VECTOR_ELT(json_cache, key, options);
  UNPROTECT(1);
  return options;
}

SEXP fz_from_json_options(bool ignore_unknown, bool check_required) {
  // Slots 32 to 35, after those for writing JSON.
  int key = 32 + (ignore_unknown | check_required << 1);
  SEXP cached = VECTOR_ELT(json_cache, key);
  if (cached != R_NilValue) return cached;
  SEXP args = PROTECT(Rf_list2(Rf_ScalarLogical(ignore_unknown),
                               Rf_ScalarLogical(check_required)));
  SEXP options = fz_call_r("from_json_options", args);
  SET_VECTOR_ELT(json_cache, key, options);
  UNPROTECT(1);
  return options;
}

// text_options() with max_depth, max_memory = Inf and named flags (the
// second one may be NULL).
static SEXP text_options(int key, int max_depth, const char* flag1, bool value1,
                         const char* flag2, bool value2) {
  SEXP cached = VECTOR_ELT(text_cache, key);
  if (cached != R_NilValue) return cached;
  SEXP args = PROTECT(Rf_list3(Rf_ScalarReal(max_depth), Rf_ScalarReal(R_PosInf),
                               Rf_ScalarLogical(value1)));
  // The third cell is the first flag. The depth and the memory cap before it stay unnamed and are
  // matched by position.
  SET_TAG(CDDR(args), Rf_install(flag1));
  if (flag2 != NULL) {
    SETCDR(CDDR(args), Rf_cons(Rf_ScalarLogical(value2), R_NilValue));
    SET_TAG(CDR(CDDR(args)), Rf_install(flag2));
  }
  SEXP options = fz_call_r("text_options", args);
  SET_VECTOR_ELT(text_cache, key, options);
  UNPROTECT(1);
  return options;
}

// A depth that is not in the table gives 3. Callers take the depth back out of json_depths, so
// that the cached list and its key agree.
static int depth_index(int max_depth) {
  int depth = 0;
  while (depth < 3 && json_depths[depth] != max_depth) depth++;
  return depth;
}

// Uses keys 0 to 15 of text_cache; fz_from_text_options uses 16 to 23, so the two kinds of list
// cannot meet in one slot.
SEXP fz_to_text_options(bool single_line, bool unknown, int max_depth) {
  int depth = depth_index(max_depth);
  return text_options((single_line | unknown << 1) * 4 + depth, json_depths[depth],
                      "single_line", single_line, "unknown", unknown);
}

SEXP fz_from_text_options(bool check_required, int max_depth) {
  int depth = depth_index(max_depth);
  return text_options(16 + check_required * 4 + depth, json_depths[depth], "check_required",
                      check_required, NULL, false);
}

// Works on a copy because the list usually sits in a cache, where a change would reach later
// inputs. Only the names are carried over, no other attribute, and the copy is returned
// unprotected.
SEXP fz_set_option(SEXP options, const char* name, SEXP value) {
  PROTECT(value);
  SEXP names = Rf_getAttrib(options, R_NamesSymbol);
  // at stays n when the name is not found, and the copy then gets one more element for it.
  R_xlen_t n = XLENGTH(options), at = n;
  for (R_xlen_t i = 0; i < n; i++) {
    if (strcmp(CHAR(STRING_ELT(names, i)), name) == 0) at = i;
  }
  SEXP copy = PROTECT(Rf_allocVector(VECSXP, at < n ? n : n + 1));
  SEXP copy_names = PROTECT(Rf_allocVector(STRSXP, XLENGTH(copy)));
  for (R_xlen_t i = 0; i < n; i++) {
    SET_VECTOR_ELT(copy, i, VECTOR_ELT(options, i));
    SET_STRING_ELT(copy_names, i, STRING_ELT(names, i));
  }
  SET_VECTOR_ELT(copy, at, value);
  if (at == n) SET_STRING_ELT(copy_names, at, Rf_mkChar(name));
  Rf_setAttrib(copy, R_NamesSymbol, copy_names);
  UNPROTECT(3);
  return copy;
}

// ---- findings -----------------------------------------------------------------------

const char* fz_show(SEXP x) {
  // One buffer serves all calls, so the text lasts only until the next call. To show two values in
  // one message, copy the first into a std::string.
  static std::string text;
  SEXP args = PROTECT(Rf_list1(x));
  SEXP lines = fz_call_r("fz_deparse", args);
  text.clear();
  for (R_xlen_t i = 0; i < XLENGTH(lines); i++) {
    text += CHAR(STRING_ELT(lines, i));
    text += "\n";
  }
  UNPROTECT(1);
  return text.c_str();
}

// Two digits per byte, the high half first, so 42 gives "2a". Output ends without a mark after
// 4096 bytes.
std::string fz_hex(SEXP raw) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (R_xlen_t i = 0; i < XLENGTH(raw) && i < 4096; i++) {
    out += digits[RAW(raw)[i] >> 4];
    out += digits[RAW(raw)[i] & 15];
  }
  return out;
}

// Returns true when the value came back identical and false when encoding failed in an excused
// way; any other outcome ends in fz_finding. The value must come from a decode with the same
// decode_options, since these decide the R types that are compared.
bool fz_round_trip(SEXP handle, SEXP type, SEXP value, SEXP decode_options,
                   bool deterministic, const char* const* allowed_errors) {
  const char* name = CHAR(STRING_ELT(type, 0));
  // Unknown fields are written, so that those kept by the decode take part in the comparison, and
  // required fields are not checked, so a message decoded without them can still be encoded.
  SEXP encoded = PROTECT(fz_routine("vtl_encode", vtl_encode, handle, type, value,
                                    fz_encode_options(deterministic, false, true, false)));
  const char* error = fz_error(encoded);
  if (error != NULL) {
    if (fz_is_one_of(error, allowed_errors) || fz_time_out_of_range(encoded)) {
      UNPROTECT(1);
      return false;
    }
    SEXP path = fz_get(encoded, "path"), detail = fz_get(encoded, "detail");
    fz_finding("a decoded %s does not encode: %s at `%s`: %s\nvalue:\n%s", name, error,
               path == R_NilValue ? "" : CHAR(STRING_ELT(path, 0)),
               detail == R_NilValue ? "" : CHAR(STRING_ELT(detail, 0)), fz_show(value));
  }
  SEXP bytes = fz_get(encoded, "value");
  SEXP again = PROTECT(fz_routine("vtl_decode", vtl_decode, handle, type, bytes, decode_options));
  error = fz_error(again);
  if (error != NULL) {
    fz_finding("bytes encoded from a decoded %s do not decode: %s\nbytes: %s\nvalue:\n%s",
               name, error, fz_hex(bytes).c_str(), fz_show(value));
  }
  SEXP back = fz_get(again, "value");
  if (!R_compute_identical(value, back, 16)) {
    // Copied because the fz_show(back) below overwrites the shared buffer.
    std::string before = fz_show(value);
    fz_finding("a %s changed on its way through encode and decode\nbytes: %s\n"
               "before:\n%safter:\n%s", name, fz_hex(bytes).c_str(), before.c_str(),
               fz_show(back));
  }
  UNPROTECT(2);
  return true;
}

// ASan's defaults for these binaries, also when started by hand; the
// environment's ASAN_OPTIONS still override them.
extern "C" const char* __asan_default_options(void) {
  return "detect_stack_use_after_return=0";
}

// ---- start -----------------------------------------------------------------------------

void fz_start(void) {
  // A second call does nothing.
  if (fz_ns != NULL) return;
  // Needed before R starts, which finds its files through it. A value already in the environment
  // is left alone.
  if (getenv("R_HOME") == NULL) setenv("R_HOME", FZ_R_HOME, 1);
  // R's own handlers for SIGSEGV, SIGBUS and SIGILL would catch a crash
  // before the sanitizers and libFuzzer see it (and print "caught segfault"
  // instead of a stack); SIGINT stays libFuzzer's too.
  R_SignalHandlers = 0;
  char* r_argv[] = {(char*)"R", (char*)"--vanilla", (char*)"--silent", (char*)"--no-echo"};
  Rf_initEmbeddedR(4, r_argv);
  // Has to come after Rf_initEmbeddedR, which turns interactive mode on.
  R_Interactive = FALSE;
  // R's C stack check needs no change here: Rf_initEmbeddedR takes
  // R_CStackStart and R_CStackLimit from this, the main, thread, on which
  // libFuzzer also runs the target, and ASan's larger frames are measured
  // like any others. What it cannot work with is ASan's fake stack
  // (detect_stack_use_after_return=1): locals then live in heap blocks, and
  // both R_CheckStack and vantel's own stack room see nonsense distances.
  // It is off by default (__asan_default_options below).

  const R_CallMethodDef* routines = vtl_call_routines();
  int n = 0;
  while (routines[n].name != NULL) n++;
  SEXP list = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; i++) {
    // The routines are linked into this binary, so R gets their addresses as external pointers.
    // .Call accepts such a pointer only with the tag "native symbol".
    SET_VECTOR_ELT(list, i, R_MakeExternalPtrFn(routines[i].fun, Rf_install("native symbol"),
                                                R_NilValue));
    SET_STRING_ELT(names, i, Rf_mkChar(routines[i].name));
  }
  Rf_setAttrib(list, R_NamesSymbol, names);
  Rf_defineVar(Rf_install(".fz_routines"), list, R_GlobalEnv);
  Rf_defineVar(Rf_install(".fz_root"), Rf_mkString(FZ_ROOT), R_GlobalEnv);
  Rf_defineVar(Rf_install(".fz_desc"), Rf_mkString(FZ_BUILD "/fixtures.desc"), R_GlobalEnv);
  UNPROTECT(2);
  // Runs in the global environment, as fz_ns is still NULL, and after the three variables above
  // are defined, since the path is built from .fz_root.
  fz_eval("source(file.path(.fz_root, 'tests/fuzz/harness.R'))");
  // From here on fz_eval works in the namespace, which the calls to pb_pool and pool_ptr below
  // rely on.
  fz_ns = fz_eval("getNamespace('vantel')");
  R_PreserveObject(fz_ns);
  // Hexadecimal numbers show doubles exactly, so two values that differ in the last bit do not
  // print alike. Longer output is cut to 60 lines.
  fz_eval("fz_deparse <- function(x) {"
          "  lines <- deparse(x, control = c('keepNA', 'keepInteger', 'niceNames',"
          "                                  'showAttributes', 'hexNumeric'));"
          "  if (length(lines) > 60) c(lines[1:60], '...') else lines }");

  // The cache sizes must cover the largest key of the functions that use them: here the 16 encode
  // slots follow 73728 others, json_cache is 32 + 4 and text_cache 16 + 8.
  option_cache = Rf_allocVector(VECSXP, 8 * 64 * 144 + 16);
  R_PreserveObject(option_cache);
  frame_cache = Rf_allocVector(VECSXP, 2 * 3 * 3 * 2 * 2 * 2 * 64);
  R_PreserveObject(frame_cache);
  json_cache = Rf_allocVector(VECSXP, 36);
  R_PreserveObject(json_cache);
  text_cache = Rf_allocVector(VECSXP, 24);
  R_PreserveObject(text_cache);
  // The assignment within the R code also leaves the pool under the name .fz_pool, which the next
  // evaluation and the word list of the encode target read.
  fz_pool = fz_eval(".fz_pool <- pb_pool(.fz_desc)");
  R_PreserveObject(fz_pool);
  fz_pool_handle = fz_eval("pool_ptr(.fz_pool)");
  R_PreserveObject(fz_pool_handle);
}
