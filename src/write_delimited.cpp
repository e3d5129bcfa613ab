// The delimited writer's routine: messages or a data frame's rows encoded
// and handed to a sink frame by frame, so that no whole stream is held.
// Calls the encoders and the sinks below it.
#include "vantel.h"

// Rows between two looks at the clock for progress, and at interrupts.
static const R_xlen_t kProgressRows = 256;
static const R_xlen_t kInterruptRows = 4096;

static bool emit_frame(vtl_sink* sink, const unsigned char* bytes, size_t n) {
  unsigned char prefix[10];
  int width = vtl_put_varint(prefix, (uint64_t)n);
  return vtl_sink_emit(sink, prefix, (size_t)width) && vtl_sink_emit(sink, bytes, n);
}

static SEXP sink_failure(vtl_sink* sink) { return Rf_mkString(vtl_sink_problem(sink)); }

// A list of messages: raw vectors are framed as they are, R values encoded
// first. A message that can't be encoded stops the write: the answer is
// list(index, record) with the encode routine's record.
static SEXP write_messages(SEXP pool, SEXP type, SEXP messages, SEXP options, vtl_sink* sink) {
  R_xlen_t n = XLENGTH(messages);
  for (R_xlen_t i = 0; i < n; i++) {
    if ((i & (kInterruptRows - 1)) == kInterruptRows - 1) R_CheckUserInterrupt();
    SEXP message = VECTOR_ELT(messages, i);
    if (TYPEOF(message) != RAWSXP) {
      message = vtl_encode(pool, type, message, options);
      if (TYPEOF(message) != RAWSXP) {
        PROTECT(message);
        SEXP failure = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(failure, 0, Rf_ScalarReal((double)i + 1));
        SET_VECTOR_ELT(failure, 1, message);
        UNPROTECT(2);
        return failure;
      }
    }
    // Emitting may call R (a connection's function): the bytes are held.
    PROTECT(message);
    bool ok = emit_frame(sink, RAW(message), (size_t)XLENGTH(message));
    UNPROTECT(1);
    if (!ok) return sink_failure(sink);
    if ((i & (kProgressRows - 1)) == kProgressRows - 1) vtl_sink_rows(sink, (double)i + 1);
  }
  vtl_sink_rows(sink, (double)n);
  return R_NilValue;
}

// A data frame's rows, handed to the sink a batch at a time as the frame
// encoder writes them.
static SEXP write_frame(SEXP pool, SEXP type, SEXP frame, SEXP options, vtl_sink* sink) {
  bool refused = false;
  SEXP failure = vtl_encode_df_to(pool, type, frame, options, vtl_sink_emit_rows, sink, &refused);
  if (failure != R_NilValue) return failure;
  if (refused) return sink_failure(sink);
  vtl_sink_rows(sink, (double)vtl_frame_row_count(frame));
  return R_NilValue;
}

// Writes messages (a list) or a data frame's rows to a sink's handle as a
// length-delimited stream. options: the encode flags and, for a data
// frame, the frame encoder's three more (one stream, the direct writer's
// mode, the threads). Returns NULL when every frame was taken;
// why the sink failed (a string); or what failed to encode (a data frame's
// record, or list(index, record) for a list).
SEXP vtl_write_delimited(SEXP pool, SEXP type, SEXP messages, SEXP options, SEXP sink_handle) {
  vtl_sink* sink = vtl_sink_get(sink_handle);
  if (TYPEOF(messages) != VECSXP) vtl_internal_error("messages must be a list");
  if (Rf_inherits(messages, "data.frame")) return write_frame(pool, type, messages, options, sink);
  return write_messages(pool, type, messages, options, sink);
}
