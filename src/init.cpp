// The library's front door: routine registration, build information and the
// channel through which contract faults reach R.
#include <stdarg.h>
#include <stdio.h>

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "vantel.h"

extern "C" attribute_visible void R_init_vantel(DllInfo* dll);

// The protobuf release whose upb is compiled in.
static const char kProtobufTag[] = "v21.12";
static const char kProtobufCommit[] = "f0dc78d7e6e331b8c6bb2d5283e06aa26883ca7c";

#define VTL_CALL(name, n) {#name, (DL_FUNC)&name, n}

static const R_CallMethodDef call_routines[] = {
    VTL_CALL(vtl_build_info, 0),
    VTL_CALL(vtl_pool_new, 0),
    VTL_CALL(vtl_pool_is_valid, 1),
    VTL_CALL(vtl_set_files, 1),
    VTL_CALL(vtl_pool_add_file, 2),
    VTL_CALL(vtl_pool_types, 2),
    VTL_CALL(vtl_pool_fields, 2),
    VTL_CALL(vtl_pool_enums, 2),
    VTL_CALL(vtl_decode, 4),
    VTL_CALL(vtl_encode, 4),
    VTL_CALL(vtl_decode_df, 4),
    VTL_CALL(vtl_frame_delimited, 1),
    {NULL, NULL, 0}};

attribute_visible void R_init_vantel(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

SEXP vtl_build_info(void) {
  const char* names[] = {"protobuf_tag", "protobuf_commit", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_mkString(kProtobufTag));
  SET_VECTOR_ELT(out, 1, Rf_mkString(kProtobufCommit));
  UNPROTECT(1);
  return out;
}

void vtl_internal_error(const char* format, ...) {
  char message[256];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  SEXP package = PROTECT(Rf_mkString("vantel"));
  SEXP ns = PROTECT(R_FindNamespace(package));
  SEXP text = PROTECT(Rf_mkString(message));
  SEXP call = PROTECT(Rf_lang2(Rf_install("vtl_raise_internal"), text));
  Rf_eval(call, ns);
  UNPROTECT(4);
  Rf_error("vantel: %s", message);
}
