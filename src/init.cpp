// The library's front door: routine registration and build information.
// Every routine it registers lives in the file of its subsystem.
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include <thread>
#ifdef __linux__
#include <sched.h>
#endif

#include "vantel.h"

extern "C" attribute_visible void R_init_vantel(DllInfo* dll);

// The protobuf release whose upb is compiled in.
static const char kProtobufTag[] = "v21.12";
static const char kProtobufCommit[] = "f0dc78d7e6e331b8c6bb2d5283e06aa26883ca7c";

#define VTL_CALL(name, n) {#name, (DL_FUNC)&name, n}

static const R_CallMethodDef call_routines[] = {
    VTL_CALL(vtl_build_info, 0),
    VTL_CALL(vtl_cores, 0),
    VTL_CALL(vtl_memory_available_call, 0),
    VTL_CALL(vtl_pool_new, 0),
    VTL_CALL(vtl_pool_is_valid, 1),
    VTL_CALL(vtl_set_files, 1),
    VTL_CALL(vtl_pool_add_file, 2),
    VTL_CALL(vtl_pool_types, 2),
    VTL_CALL(vtl_pool_fields, 2),
    VTL_CALL(vtl_pool_enums, 2),
    VTL_CALL(vtl_pool_enum_types, 2),
    VTL_CALL(vtl_pool_services, 2),
    VTL_CALL(vtl_decode, 4),
    VTL_CALL(vtl_decode_df, 4),
    VTL_CALL(vtl_read_delimited, 4),
    VTL_CALL(vtl_frame_delimited, 1),
    VTL_CALL(vtl_stream_index, 3),
    VTL_CALL(vtl_file_kind, 1),
    VTL_CALL(vtl_gzip_member, 2),
    VTL_CALL(vtl_sink_open, 2),
    VTL_CALL(vtl_sink_gzip, 0),
    VTL_CALL(vtl_sink_write, 2),
    VTL_CALL(vtl_sink_close, 1),
    VTL_CALL(vtl_sink_abort, 1),
    VTL_CALL(vtl_write_delimited, 5),
    VTL_CALL(vtl_bind_vectors, 1),
    VTL_CALL(vtl_bind_mismatch, 1),
    VTL_CALL(vtl_frame_rows, 1),
    VTL_CALL(vtl_frame_column, 2),
    VTL_CALL(vtl_unnest_vectors, 2),
    VTL_CALL(vtl_encode, 4),
    VTL_CALL(vtl_encode_df, 4),
    VTL_CALL(vtl_to_json, 4),
    VTL_CALL(vtl_from_json, 4),
    VTL_CALL(vtl_read_json, 4),
    VTL_CALL(vtl_to_text, 4),
    VTL_CALL(vtl_from_text, 4),
    {NULL, NULL, 0}};

const R_CallMethodDef* vtl_call_routines(void) { return call_routines; }

attribute_visible void R_init_vantel(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
  vtl_stack_measure();
  vtl_char_offset_measure();
}

SEXP vtl_build_info(void) {
  const char* names[] = {"protobuf_tag", "protobuf_commit", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_mkString(kProtobufTag));
  SET_VECTOR_ELT(out, 1, Rf_mkString(kProtobufCommit));
  UNPROTECT(1);
  return out;
}

// The cores this process may run on: those its affinity mask allows where
// the system tells (a container or taskset may allow fewer than the
// machine has), else those online. Asked of the system, not of a shell.
SEXP vtl_cores(void) {
  int cores = 0;
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
#endif
  if (cores <= 0) cores = (int)std::thread::hardware_concurrency();
  return Rf_ScalarInteger(cores > 0 ? cores : 1);
}
